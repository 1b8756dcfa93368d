// Follows a file by name, as a log reader does: whole lines from offset 0 on, then new lines as
// they are appended, across rotation by rename, copy-truncate and re-creation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace agent::file {

// Reads one file by name with file-change notification (inotify) instead of polling.
//
// - The file need not exist when following starts: the tailer waits for it to appear (woken by
//   its directory; while the directory itself is missing it looks once a second through the
//   clock), and never reports the attempts.
// - Lines are delivered whole, of any length, without their "\n"; a line still being written
//   (no "\n" yet) is held back until its end arrives. Memory stays at one read buffer plus the
//   longest line.
// - Rotation by rename or deletion: once a new file appears under the name, the old one is read
//   to its end and then the new one from its start. The old file is left only when the new one
//   has data (or the old one is deleted), so lines a writer adds to the old file before it
//   reopens are not lost. A last line of the old file without "\n" is delivered as it is.
// - Copy-truncate: a file found shorter than what was read of it is read again from its start.
//   A file truncated and refilled beyond the old length before the tailer looks again cannot be
//   told from one that grew; with notification the tailer looks at once, so the window is the
//   time between two writes.
//
// Not thread-safe: one task calls Next.
class Tailer {
 public:
  explicit Tailer(std::string path, base::Clock& clock = base::SystemClock(),
                  size_t bufferSize = 64 * 1024);
  ~Tailer();
  Tailer(const Tailer&) = delete;
  Tailer& operator=(const Tailer&) = delete;

  // Sets up the notification; fails only when the system refuses it (no inotify instance left).
  base::Status Start();
  // Waits for the next line and points line at it; the text stays valid until the next call.
  // False when stop was requested (or Start did not succeed).
  bool Next(std::string_view& line, std::stop_token stop);

  // The same without waiting, for a caller that waits on an event loop: the next line if one is
  // there now. When there is none, wait until Fd() is readable or LookAgainIn() has passed
  // (whichever comes first; no time: the descriptor alone), call Woken(), and try again.
  bool TryNext(std::string_view& line);
  int Fd() const { return inotify_; }
  std::optional<base::Clock::Duration> LookAgainIn() const;
  void Woken() { drainEvents(); }

  const std::string& path() const { return path_; }

 private:
  struct Followed {
    int fd = -1;
    int wd = -1;  // inotify watch of its inode
    dev_t dev = 0;
    ino_t ino = 0;
  };

  bool takeLine(std::string_view& line);
  bool holdsPartial() const { return !partial_.empty(); }
  void deliverPartial(std::string_view& line);
  bool openByName(Followed& f);
  void close(Followed& f);
  bool truncated();
  bool lookForReplacement();
  bool watchedOnlyNow();
  void switchToNext();
  bool waitForChange(std::stop_token stop);
  void watchDirectory();
  void drainEvents();

  const std::string path_;
  const std::string dir_;
  base::Clock& clock_;
  int inotify_ = -1;
  int wake_ = -1;             // eventfd written when stop is requested during a wait
  int dirWd_ = -1;            // watch of the directory (names created, moved, deleted)
  Followed cur_;              // the file being read
  Followed next_;             // its replacement, opened but not read yet
  bool switchReady_ = false;  // the current file is to be left once read to its end
  off_t offset_ = 0;          // bytes read of cur_
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;  // unread bytes of buf_
  std::string partial_;       // start of a line whose end has not been read yet
  std::string assembled_;     // the last line delivered when it was not read in one piece
};

}  // namespace agent::file
