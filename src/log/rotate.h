// RotateLogger: files named by prefix, local date and index; a writer task appends the lines
// handed over by callers and switches files on size, disappearance and date change. Files are
// created with mode 0640 in a directory that only its owner may write to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "log/naming.h"

namespace agent::log {

class RotateLogger {
 public:
  // Lines that may wait for the writer (queued or being written) before a caller waits.
  static constexpr uint64_t kQueueLines = 1000;

  struct Options {
    // Looks for the file on every line instead of once per batch of lines the writer takes
    // together (the answers are the same; kept for measuring the cost).
    bool checkEachLine = false;
  };

  // Use NewRotateLogger.
  RotateLogger(std::string dir, std::string prefix, std::string suffix, int64_t size,
               base::Clock& clock, Options opts);
  RotateLogger(const RotateLogger&) = delete;
  RotateLogger& operator=(const RotateLogger&) = delete;
  // Closes (see Close).
  ~RotateLogger();

  // Hands one line over: counts it and, when level is at least Level(), formats it with the
  // clock's local time and queues it. Waits only while kQueueLines lines are outstanding.
  // Returns false (and drops the line) once Close has begun. Thread-safe.
  bool Write(int level, std::string_view message);
  // Waits until every line handed over before the call is written (or dropped by level).
  void Flush();
  // The same, giving up after timeout (a hung file system must not hold the caller). Returns
  // whether every line was written in time.
  bool FlushFor(std::chrono::milliseconds timeout);
  // Stops the writer after it has written every queued line, then closes the file. Later
  // Write calls return false. Idempotent; thread-safe.
  void Close();

  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int Level() const { return level_.load(std::memory_order_relaxed); }

  // Lines handed over so far (written or not).
  uint64_t Count() const;
  // The current file and its index, as of the last batch written.
  std::string FileName() const;
  int64_t Idx() const;

 private:
  friend base::Result<std::unique_ptr<RotateLogger>> NewRotateLogger(
      std::string dir, std::string prefix, std::string suffix, int64_t sizeBytes,
      base::Clock& clock, Options opts);

  struct Entry {
    uint64_t count;  // the line's number in this rotator
    size_t start;    // its bytes in the batch buffer: [start, end); empty when dropped by level
    size_t end;
  };

  // Opens path for appending (never through a link), creating its directory first. The
  // descriptor or the error.
  static base::Result<int> openLog(const std::string& path);
  static int64_t fileSize(int fd);
  // Writer task: takes whole batches and writes them.
  void run();
  void writeBatch(const std::vector<Entry>& entries, const std::string& bytes);
  // The local date now, recomputed only when the clock leaves the cached day.
  LocalDate today();
  // The checks before a line; each may switch the current file (writeBatch writes out what
  // belongs to the old one). checkSize starts the next index when a line of len bytes would
  // take a file that already holds something past the size, so no file passes the size by
  // more than one line (a line longer than the size sits alone in its file).
  void checkSize(size_t len);
  void checkPresent();
  void switchTo(int fd, std::string name);

  const std::string dir_;
  const std::string prefix_;
  const std::string suffix_;
  const int64_t size_;
  base::Clock& clock_;
  const Options opts_;
  std::atomic<int> level_{1};

  // Owned by the writer task (and by NewRotateLogger before it starts).
  int fd_ = -1;
  int64_t idx_ = 0;
  std::string name_;
  int64_t fileBytes_ = 0;       // the current file's size: at its opening, plus what was written
  bool switchPending_ = false;  // a size switch failed; the presence check retries it
  // The name the presence check looks for: today's date and the current index, kept until
  // either changes.
  std::string want_;
  LocalDate wantDay_;
  int64_t wantIdx_ = -1;
  LocalDate cachedDay_;
  base::Clock::TimePoint dayStart_{}, dayEnd_{};

  mutable std::mutex mu_;          // guards everything below
  std::condition_variable work_;   // writer waits for lines or close
  std::condition_variable space_;  // callers wait for room; Flush waits for done_
  std::vector<Entry> entries_;
  std::string bytes_;
  uint64_t cnt_ = 0;
  uint64_t inflight_ = 0;  // handed over, not yet written
  uint64_t pushed_ = 0;
  uint64_t done_ = 0;
  bool writerIdle_ = false;
  bool closed_ = false;
  std::string publishedName_;
  int64_t publishedIdx_ = 0;

  std::once_flag closeOnce_;
  std::thread writer_;
};

// Opens the rotator for dir ("." when empty, one trailing "/" removed): creates the directory
// with its parents (mode 0755), picks the starting index of today (StartIdx), opens that file for
// appending and starts the writer task. Fails when the directory may be written by its group or
// by others ("log directory <dir> is writable by group or others (mode 0775)") or the file cannot
// be opened.
base::Result<std::unique_ptr<RotateLogger>> NewRotateLogger(
    std::string dir, std::string prefix, std::string suffix, int64_t sizeBytes,
    base::Clock& clock = base::SystemClock(), RotateLogger::Options opts = {});

}  // namespace agent::log
