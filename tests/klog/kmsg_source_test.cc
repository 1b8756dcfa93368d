// The record source: kernel records from a FIFO in the device's format with their times from
// the boot time, user-space and garbled records passed over, the gap after EPIPE counted and
// logged once, the boot time taken again when the wall clock is stepped, stop during a wait;
// and a read-only look at the real device where this test may read it.
#include "klog/kmsg_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::klog {
namespace {

using namespace std::chrono_literals;

// The Unix second at which a record of micros since boot lands on clock.
int64_t timeOf(const base::Clock& clock, int64_t micros) {
  const auto boot = clock.Now().time_since_epoch() - clock.Steady().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(boot + std::chrono::microseconds(micros)).count();
}

// A FIFO in the device's place, with a source of clock started on it.
struct Fifo {
  explicit Fifo(base::Clock& clock, KmsgSource::ReadFn read = nullptr)
      : source(path, clock, std::move(read)) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    EXPECT_TRUE(source.Start().ok());
  }
  testsupport::TempDir dir;
  std::string path = (dir / "kmsg").string();
  KmsgSource source;
  int writer = -1;
  ~Fifo() {
    if (writer >= 0) ::close(writer);
  }
  // Opened once the source holds the FIFO open, so the open does not wait.
  void Write(const std::string& text) {
    if (writer < 0) writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

TEST(KmsgSource, KernelRecordsOnlyWithTheirTimes) {
  base::SimClock clock;
  Fifo fifo(clock);
  KmsgSource& source = fifo.source;
  std::stop_source stop;
  KernelLine line;
  const std::string logged = testing::LoggedBy([&] {
    // Several records in one write, as a test writer does (the device gives one per read).
    fifo.Write(
        "6,10,5000000,-;usb 1-1: new device\n"
        " SUBSYSTEM=usb\n"
        " DEVICE=c189:1\n"
        "13,11,5000001,-;Out of memory written by a user\n"
        "garbled without a prefix\n"
        "3,12,7250000,-;Out of memory: Killed process 9 (a;b,c)\n");
    ASSERT_TRUE(source.Next(line, stop.get_token()));
    EXPECT_EQ(line.message, "usb 1-1: new device");
    EXPECT_EQ(line.time, timeOf(clock, 5000000));
    EXPECT_EQ(line.raw, "6,10,5000000,-;usb 1-1: new device");
    ASSERT_TRUE(source.Next(line, stop.get_token()));
    EXPECT_EQ(line.message, "Out of memory: Killed process 9 (a;b,c)");
    EXPECT_EQ(line.time, timeOf(clock, 7250000));
  });
  EXPECT_NE(logged.find("[DEBUG][klog][kmsg] garbled record skipped: garbled without a prefix"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("user"), std::string::npos) << logged;

  // A record written while the source waits; then a stop ends the wait.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    fifo.Write("4,13,8000000,-;late\n");
  });
  ASSERT_TRUE(source.Next(line, stop.get_token()));
  EXPECT_EQ(line.message, "late");
  late.join();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_FALSE(source.Next(line, stop.get_token()));
  stopper.join();
  EXPECT_EQ(source.Lost(), 0u);
}

// Reads answered from a script: record texts, or an errno for a failed read.
struct ScriptedReads {
  std::deque<std::pair<std::string, int>> steps;
  ssize_t operator()(int, char* buf, size_t size) {
    if (steps.empty()) {
      errno = EAGAIN;
      return -1;
    }
    auto [text, err] = steps.front();
    steps.pop_front();
    if (err != 0) {
      errno = err;
      return -1;
    }
    const size_t n = std::min(size, text.size());
    std::memcpy(buf, text.data(), n);
    return static_cast<ssize_t>(n);
  }
};

TEST(KmsgSource, OverwrittenRecordsAreCountedAndLoggedOnce) {
  base::SimClock clock;
  auto script = std::make_shared<ScriptedReads>();
  script->steps = {
      {"6,1,1000,-;first\n", 0}, {"", EPIPE}, {"6,5,2000,-;after gap\n", 0}, {"", EINTR},
      {"6,6,3000,-;next\n", 0},  {"", EPIPE}, {"6,9,4000,-;again\n", 0}};
  // Opened, never written: the reads come from the script.
  Fifo fifo(clock, [script](int fd, char* buf, size_t size) { return (*script)(fd, buf, size); });
  KmsgSource& source = fifo.source;
  std::stop_source stop;
  KernelLine line;
  std::vector<std::string> got;
  const std::string logged = testing::LoggedBy([&] {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(source.Next(line, stop.get_token()));
      got.emplace_back(line.message);
    }
  });
  EXPECT_EQ(got, (std::vector<std::string>{"first", "after gap", "next", "again"}));
  EXPECT_EQ(source.Lost(), 5u);
  EXPECT_NE(logged.find("[WARN][klog][kmsg] 3 records lost (sequence 2 to 4)"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[WARN][klog][kmsg] 2 records lost (sequence 7 to 8)"), std::string::npos)
      << logged;
}

TEST(KmsgSource, TheBootTimeFollowsASteppedWallClockOnly) {
  base::SimClock clock;
  Fifo fifo(clock);
  KmsgSource& source = fifo.source;
  std::stop_source stop;
  KernelLine line;
  const int64_t before = timeOf(clock, 10'000'000);
  // Time passing moves both clocks: the boot time stays.
  clock.Advance(30s);
  fifo.Write("6,1,10000000,-;a\n");
  ASSERT_TRUE(source.Next(line, stop.get_token()));
  EXPECT_EQ(line.time, before);
  // Drift below the step size is not a step.
  clock.StepWall(500ms);
  fifo.Write("6,2,10000000,-;b\n");
  ASSERT_TRUE(source.Next(line, stop.get_token()));
  EXPECT_EQ(line.time, before);
  // A step of an hour (with the drift before it): records read from now on are placed by the
  // new boot time.
  const std::string logged = testing::LoggedBy([&] {
    clock.StepWall(3600s);
    fifo.Write("6,3,10000000,-;c\n");
    ASSERT_TRUE(source.Next(line, stop.get_token()));
  });
  EXPECT_EQ(line.time, before + 3600);
  EXPECT_NE(logged.find("[INFO][klog][kmsg] wall clock stepped by 3600500 ms"), std::string::npos)
      << logged;
}

TEST(KmsgSource, AMissingDeviceFailsTheStart) {
  base::SimClock clock;
  KmsgSource source("/nonexistent/kmsg", clock);
  const auto st = source.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("/nonexistent/kmsg"), std::string::npos);
  KernelLine line;
  EXPECT_FALSE(source.Next(line, {}));
}

// Read-only: every record the kernel holds now parses. Nothing is written to the device.
TEST(KmsgSource, EveryRecordOfThisHostsDeviceParses) {
  if (::geteuid() != 0) GTEST_SKIP() << "not root: /dev/kmsg is not read";
  const int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/kmsg cannot be read here: " << std::strerror(errno);
  std::vector<char> buf(16 * 1024);
  int records = 0, garbled = 0;
  std::string firstGarbled;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EPIPE || errno == EINTR)) continue;
    if (n <= 0) break;
    std::string_view text(buf.data(), static_cast<size_t>(n));
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view one = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      KmsgRecord r;
      switch (ParseKmsgLine(one, r)) {
        case KmsgLine::kRecord:
          ++records;
          break;
        case KmsgLine::kContinuation:
          break;
        case KmsgLine::kGarbled:
          if (garbled++ == 0) firstGarbled = one;
          break;
      }
    }
  }
  ::close(fd);
  EXPECT_EQ(garbled, 0) << firstGarbled;
  if (records == 0) GTEST_SKIP() << "the kernel's buffer is empty";
}

}  // namespace
}  // namespace agent::klog
