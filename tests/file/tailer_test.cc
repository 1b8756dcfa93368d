// The file tailer over real files in a temporary directory: whole lines of any length, a line
// held back until its end arrives, rotation by rename (also while the writer still appends to
// the old file), copy-truncate, deletion and re-creation, a file or directory that appears after
// the start, and a prompt stop.
#include "file/tailer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::file {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Follows path on a task of its own and keeps every line delivered.
class Follow {
 public:
  explicit Follow(const fs::path& path, base::Clock& clock = base::SystemClock(),
                  size_t buffer = 64 * 1024)
      : tailer_(path.string(), clock, buffer) {
    EXPECT_TRUE(tailer_.Start().ok());
    task_ = std::jthread([this](std::stop_token st) {
      std::string_view line;
      while (tailer_.Next(line, st)) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      done_ = true;
    });
  }
  Lines lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until the last line delivered is `last`; returns everything delivered.
  Lines Until(const std::string& last) const {
    testsupport::WaitUntil([&] {
      auto l = lines();
      return !l.empty() && l.back() == last;
    });
    return lines();
  }
  void Stop() {
    task_.request_stop();
    task_.join();
  }
  bool done() const { return done_; }

 private:
  Tailer tailer_;
  mutable std::mutex mu_;  // guards lines_
  Lines lines_;
  std::atomic<bool> done_{false};
  std::jthread task_;
};

// A writer that keeps its descriptor, as a logger does until it reopens.
class Writer {
 public:
  explicit Writer(const fs::path& path) { Open(path); }
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Open(const fs::path& path) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd_, 0);
  }
  void Write(const std::string& text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
    Write(text);
  }

 private:
  int fd_ = -1;
};

Lines numbered(int from, int to) {
  Lines out;
  for (int i = from; i < to; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(Tailer, DeliversWholeLinesFromTheStartAndHoldsBackAnUnfinishedOne) {
  testsupport::TempDir dir;
  Writer w(dir / "messages");
  w.Write("first\n\nthird\npart");
  Follow f(dir / "messages");
  EXPECT_EQ(f.Until("third"), (Lines{"first", "", "third"}));
  w.Write("ial\r\nnext\n");
  EXPECT_EQ(f.Until("next"), (Lines{"first", "", "third", "partial\r", "next"}));
}

TEST(Tailer, LinesOfAnyLengthAcrossTheReadBuffer) {
  testsupport::TempDir dir;
  // Lengths around a 16-byte read buffer, and one of a mebibyte.
  Lines want;
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 1 << 20}) want.push_back(std::string(n, 'x'));
  want.push_back("end");
  Writer w(dir / "messages");
  std::string text;
  for (const auto& l : want) text += l + "\n";
  w.Write(text.substr(0, text.size() / 2));
  Follow f(dir / "messages", base::SystemClock(), 16);
  w.Write(text.substr(text.size() / 2));
  EXPECT_EQ(f.Until("end"), want);
}

TEST(Tailer, RenameRotationLosesAndRepeatsNothing) {
  testsupport::TempDir dir;
  Writer w(dir / "messages");
  w.Lines(0, 100);
  Follow f(dir / "messages");
  ASSERT_EQ(f.Until("line 99").size(), 100u);

  fs::rename(dir / "messages", dir / "messages.1");
  w.Lines(100, 105);  // the writer has not reopened yet
  ASSERT_EQ(f.Until("line 104").size(), 105u);
  std::ofstream(dir / "messages").flush();  // the rotator creates the new, empty file
  // Time for the tailer to see it: it must not leave the old file yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  w.Lines(105, 110);         // still the old file
  w.Write("unfinished");     // its last line lacks a line end
  w.Open(dir / "messages");  // the writer reopens by name
  w.Lines(110, 120);
  Lines want = numbered(0, 110);
  want.push_back("unfinished");
  for (auto& l : numbered(110, 120)) want.push_back(l);
  EXPECT_EQ(f.Until("line 119"), want);
}

TEST(Tailer, CopyTruncateStartsOverWithoutRepeating) {
  testsupport::TempDir dir;
  Writer w(dir / "messages");
  w.Lines(0, 50);
  Follow f(dir / "messages");
  ASSERT_EQ(f.Until("line 49").size(), 50u);

  fs::copy_file(dir / "messages", dir / "messages.1");
  fs::resize_file(dir / "messages", 0);
  w.Lines(50, 55);  // appended at the new end: the start of the file
  EXPECT_EQ(f.Until("line 54"), numbered(0, 55));
  w.Lines(55, 200);  // and the file grows past its old length again
  EXPECT_EQ(f.Until("line 199"), numbered(0, 200));
}

TEST(Tailer, DeletedAndCreatedAgain) {
  testsupport::TempDir dir;
  {
    Writer w(dir / "messages");
    w.Lines(0, 3);
  }
  Follow f(dir / "messages");
  ASSERT_EQ(f.Until("line 2").size(), 3u);
  fs::remove(dir / "messages");
  Writer again(dir / "messages");
  again.Lines(3, 6);
  EXPECT_EQ(f.Until("line 5"), numbered(0, 6));
}

TEST(Tailer, FileThatAppearsAfterTheStart) {
  testsupport::TempDir dir;
  Follow f(dir / "messages");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(f.lines().empty());
  // Moved into place whole, as a rotator may do.
  {
    Writer w(dir / "staged");
    w.Lines(0, 3);
  }
  fs::rename(dir / "staged", dir / "messages");
  EXPECT_EQ(f.Until("line 2"), numbered(0, 3));
}

// Counts the waits of a task on a simulated clock.
class CountingClock final : public base::Clock {
 public:
  TimePoint Now() const override { return sim.Now(); }
  SteadyPoint Steady() const override { return sim.Steady(); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    return sim.SleepFor(d, stop);
  }
  std::vector<Duration> Waits() const {
    std::lock_guard lock(mu);
    return waits;
  }
  base::SimClock sim;
  mutable std::mutex mu;  // guards waits
  std::vector<Duration> waits;
};

TEST(Tailer, MissingDirectoryIsLookedForOnceASecond) {
  testsupport::TempDir dir;
  CountingClock clock;
  Follow f(dir / "var/log/messages", clock);
  ASSERT_TRUE(clock.sim.WaitForSleepers(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(clock.Waits(), std::vector<base::Clock::Duration>{std::chrono::seconds(1)});

  clock.sim.Advance(std::chrono::seconds(1));  // still missing: one more wait
  ASSERT_TRUE(testsupport::WaitUntil([&] { return clock.Waits().size() == 2; }));
  ASSERT_TRUE(clock.sim.WaitForSleepers(1));

  fs::create_directories(dir / "var/log");
  clock.sim.Advance(std::chrono::seconds(1));  // the directory is watched from now on
  {
    Writer w(dir / "var/log/messages");
    w.Lines(0, 2);
  }
  EXPECT_EQ(f.Until("line 1"), numbered(0, 2));
  EXPECT_EQ(clock.Waits().size(), 2u);  // then woken by the directory, not by the clock
}

TEST(Tailer, StopEndsAWaitAtOnce) {
  testsupport::TempDir dir;
  for (const char* path : {"messages", "missing/messages"}) {
    Follow f(dir / path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    f.Stop();
    EXPECT_TRUE(f.done()) << path;
  }
}

}  // namespace
}  // namespace agent::file
