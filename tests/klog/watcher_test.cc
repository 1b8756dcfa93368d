// The kernel-log watcher over a real followed file: it waits for the rules, reads the file
// from its start and then what is appended, records the first matching rule of each new kernel
// line, skips lines older than its position (after a restart: older than the position file),
// and keeps reading across the turn of the year.
#include "klog/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "klog/syslog_line.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::klog {
namespace {

namespace fs = std::filesystem;

::tolvik3::KernelLogConfResponse rules(const std::vector<std::string>& names) {
  ::tolvik3::KernelLogConfResponse r;
  for (const auto& n : names) {
    auto* k = r.add_klogconfs();
    k->set_name(n);
    k->set_shortname(n);
  }
  return r;
}

// Local wall-clock time of the simulated clock's year (2023).
base::Clock::TimePoint local(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}
int64_t unix(base::Clock::TimePoint t) { return std::chrono::system_clock::to_time_t(t); }

void append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

struct WatcherFixture {
  testsupport::TempDir dir;
  base::SimClock clock{local(2023, 11, 14, 12, 0, 0)};
  KlogConfCache cache;
  KernelLogState state{(dir / "messages").string()};
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
  std::unique_ptr<LoopWatcher> watcher;

  WatcherFixture() { state.rules = &cache; }
  void Start() {
    watcher = std::make_unique<LoopWatcher>(loop, pool, dir.path().string(), state);
    loop.RunDue();
  }
  KernelLogAlarm::Counts WaitForMatches(int64_t n) {
    KernelLogAlarm::Counts got;
    testsupport::WaitUntil([&] {
      loop.RunDue();
      for (auto& c : state.alarm.Take()) {
        bool found = false;
        for (auto& g : got) {
          if (g.first == c.first) {
            g.second += c.second;
            found = true;
          }
        }
        if (!found) got.push_back(c);
      }
      int64_t total = 0;
      for (const auto& g : got) total += g.second;
      return total >= n;
    });
    return got;
  }
};

TEST(CollectKernelLog, WaitsForRulesThenFollowsTheFileFromItsStart) {
  WatcherFixture f;
  append(f.dir / "messages",
         "Nov 14 11:00:00 web1 kernel: [1.0] Out of memory: Killed process 7\n"
         "Nov 14 11:00:01 web1 sshd[9]: Out of memory\n"
         "Nov 14 11:00:02 web1 kernel: EXT4-fs error\n");
  f.Start();
  f.clock.Advance(std::chrono::seconds(3));  // still no rules: another 3 s
  f.loop.RunDue();
  EXPECT_TRUE(f.state.alarm.Take().empty());

  ASSERT_EQ(f.cache.UpdateKlogConfCache(rules({"Out of memory", "memory", "EXT4-fs"})), 3u);
  f.cache.SetInited(true);
  const std::string logged = testing::LoggedBy([&] {
    f.clock.Advance(std::chrono::seconds(3));
    EXPECT_EQ(f.WaitForMatches(2), (KernelLogAlarm::Counts{{"Out of memory", 1}, {"EXT4-fs", 1}}));
  });
  EXPECT_NE(logged.find("[INFO][sys][CollectKernelLog] Klog Config init finished,start to "
                        "collect!"),
            std::string::npos);
  EXPECT_NE(logged.find("[DEBUG][sys][CollectKernelLog] match success update alarm,Nov 14 "
                        "11:00:00 web1 kernel: [1.0] Out of memory: Killed process 7"),
            std::string::npos)
      << logged;

  // Appended lines follow; the position is written by whoever flushes the record.
  append(f.dir / "messages", "Nov 14 11:00:03 web1 kernel: Out of memory again\n");
  EXPECT_EQ(f.WaitForMatches(1), (KernelLogAlarm::Counts{{"Out of memory", 1}}));
  f.state.record.Flush();
  EXPECT_EQ(testsupport::ReadFile(f.dir / kKernelRecordName),
            std::to_string(unix(local(2023, 11, 14, 11, 0, 3))));
}

TEST(CollectKernelLog, RestartGoesOnFromThePositionFile) {
  WatcherFixture f;
  std::ofstream(f.dir / kKernelRecordName) << unix(local(2023, 11, 14, 10, 0, 5));
  append(f.dir / "messages",
         "Nov 14 10:00:04 web1 kernel: panic A\n"
         "Nov 14 10:00:05 web1 kernel: panic B\n"
         "Nov 14 10:00:06 web1 kernel: nothing to see\n");
  f.cache.UpdateKlogConfCache(rules({"panic"}));
  f.cache.SetInited(true);
  const std::string logged = testing::LoggedBy([&] {
    f.Start();
    // The 10:00:05 line is handled again; the 10:00:04 one is ignored.
    EXPECT_EQ(f.WaitForMatches(1), (KernelLogAlarm::Counts{{"panic", 1}}));
    append(f.dir / "messages", "Nov 14 10:00:07 web1 kernel: panic C\n");
    EXPECT_EQ(f.WaitForMatches(1), (KernelLogAlarm::Counts{{"panic", 1}}));
  });
  EXPECT_NE(logged.find("[DEBUG][sys][CollectKernelLog] Ignore this log," +
                        std::to_string(unix(local(2023, 11, 14, 10, 0, 4))) + " < " +
                        std::to_string(unix(local(2023, 11, 14, 10, 0, 5)))),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("panic A"), std::string::npos);
  // Stopping writes the position of the last line handled.
  f.watcher->Stop();
  EXPECT_EQ(testsupport::ReadFile(f.dir / kKernelRecordName),
            std::to_string(unix(local(2023, 11, 14, 10, 0, 7))));
}

// The record for a kernel line at local time t, as the device writes it for a host whose boot
// time is that of clock (wall minus monotonic).
std::string recordAt(const base::Clock& clock, int facility, uint64_t seq, base::Clock::TimePoint t,
                     const std::string& message) {
  const auto boot = clock.Now().time_since_epoch() - clock.Steady().time_since_epoch();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch() - boot).count();
  return std::to_string(facility * 8 + 6) + "," + std::to_string(seq) + "," +
         std::to_string(micros) + ",-;" + message + "\n";
}

// One start of the watcher over source until `matches` lines matched, then a stop; returns
// the matches and leaves the position file in dir.
KernelLogAlarm::Counts runWatcher(const fs::path& dir, base::SimClock& clock, KlogConfCache& cache,
                                  KernelLogState& state, int64_t matches) {
  state.rules = &cache;
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
  LoopWatcher watcher(loop, pool, dir.string(), state);
  KernelLogAlarm::Counts got;
  int64_t total = 0;
  testsupport::WaitUntil([&] {
    loop.RunDue();
    for (auto& c : state.alarm.Take()) {
      total += c.second;
      if (!got.empty() && got.back().first == c.first) {
        got.back().second += c.second;
      } else {
        got.push_back(c);
      }
    }
    return total >= matches;
  });
  watcher.Stop();
  return got;
}

TEST(CollectKernelLog, ThePositionHoldsAcrossRestartsAndASwitchOfSource) {
  testsupport::TempDir dir;
  base::SimClock clock{local(2023, 11, 14, 12, 0, 0)};
  KlogConfCache cache;
  cache.UpdateKlogConfCache(rules({"panic"}));
  cache.SetInited(true);
  const fs::path records = dir / "kmsg";

  // The system log first.
  append(dir / "messages",
         "Nov 14 10:00:04 web1 kernel: panic A\n"
         "Nov 14 10:00:05 web1 kernel: panic B\n");
  {
    KernelLogState state((dir / "messages").string(), SourceKind::kSyslogFile);
    EXPECT_EQ(runWatcher(dir.path(), clock, cache, state, 2),
              (KernelLogAlarm::Counts{{"panic", 2}}));
  }
  EXPECT_EQ(testsupport::ReadFile(dir / kKernelRecordName),
            std::to_string(unix(local(2023, 11, 14, 10, 0, 5))));

  // The same host now reads the kernel's records (its whole buffer, from the oldest): what is
  // older than the position is ignored, the position's second handled again, a user-space
  // record with the same text is no kernel line.
  append(records, recordAt(clock, 0, 1, local(2023, 11, 14, 10, 0, 4), "panic A") +
                      recordAt(clock, 0, 2, local(2023, 11, 14, 10, 0, 5), "panic B") +
                      recordAt(clock, 1, 3, local(2023, 11, 14, 10, 0, 6), "panic from user") +
                      recordAt(clock, 0, 4, local(2023, 11, 14, 10, 0, 7), "panic C"));
  {
    KernelLogState state(records.string(), SourceKind::kKernelRecords);
    const std::string logged = testing::LoggedBy([&] {
      EXPECT_EQ(runWatcher(dir.path(), clock, cache, state, 2),
                (KernelLogAlarm::Counts{{"panic", 2}}));
    });
    EXPECT_EQ(logged.find("panic A"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("panic from user"), std::string::npos) << logged;
    EXPECT_NE(logged.find("match success update alarm,6,4,"), std::string::npos) << logged;
  }
  EXPECT_EQ(testsupport::ReadFile(dir / kKernelRecordName),
            std::to_string(unix(local(2023, 11, 14, 10, 0, 7))));

  // A restart on the records: only what came since.
  append(records, recordAt(clock, 0, 5, local(2023, 11, 14, 10, 0, 9), "panic D"));
  {
    KernelLogState state(records.string(), SourceKind::kKernelRecords);
    const std::string logged = testing::LoggedBy([&] {
      EXPECT_EQ(runWatcher(dir.path(), clock, cache, state, 2),
                (KernelLogAlarm::Counts{{"panic", 2}}));
    });
    EXPECT_NE(logged.find("alarm,6,4,"), std::string::npos) << logged;  // 10:00:07 again
    EXPECT_NE(logged.find("alarm,6,5,"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("alarm,6,2,"), std::string::npos) << logged;
  }

  // And back to the file: its old lines stay handled.
  append(dir / "messages", "Nov 14 10:00:10 web1 kernel: panic E\n");
  {
    KernelLogState state((dir / "messages").string(), SourceKind::kSyslogFile);
    const std::string logged = testing::LoggedBy([&] {
      EXPECT_EQ(runWatcher(dir.path(), clock, cache, state, 1),
                (KernelLogAlarm::Counts{{"panic", 1}}));
    });
    EXPECT_EQ(logged.find("alarm,Nov 14 10:00:05"), std::string::npos) << logged;
  }
  EXPECT_EQ(testsupport::ReadFile(dir / kKernelRecordName),
            std::to_string(unix(local(2023, 11, 14, 10, 0, 10))));
}

TEST(LoopWatcher, WaitsForRulesOnTheLoopThenHandlesRecordsAsTheyComeInTurns) {
  testsupport::TempDir dir;
  base::SimClock clock{local(2023, 11, 14, 12, 0, 0)};
  base::ManualLoop loop{clock};
  base::InlineExecutor pool;
  KlogConfCache cache;
  const fs::path fifo = dir / "kmsg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  KernelLogState state(fifo.string(), SourceKind::kKernelRecords);
  state.rules = &cache;
  LoopWatcher watcher(loop, pool, dir.path().string(), state);
  loop.RunDue();
  clock.Advance(std::chrono::seconds(3));
  loop.RunDue();  // still no rules: looked at again 3 s later, no thread asleep meanwhile
  EXPECT_EQ(clock.Sleepers(), 0);
  cache.UpdateKlogConfCache(rules({"panic"}));
  cache.SetInited(true);
  clock.Advance(std::chrono::seconds(3));
  loop.RunDue();  // the device is open now

  // A burst of more records than one turn handles: all of them, in turns of the loop.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  std::string burst;
  const int count = 3 * kLinesPerTurn + 10;
  for (int i = 0; i < count; ++i) {
    burst += recordAt(clock, 0, i + 1, local(2023, 11, 14, 11, 0, 0), "panic " + std::to_string(i));
  }
  ASSERT_EQ(::write(writer, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  EXPECT_GE(loop.RunDue(), 4u);
  EXPECT_EQ(state.alarm.Take(), (KernelLogAlarm::Counts{{"panic", count}}));

  // One more when it comes; the position a second after the first line since the last write.
  EXPECT_EQ(loop.RunDue(), 0u);
  const std::string late =
      recordAt(clock, 0, count + 1, local(2023, 11, 14, 11, 0, 5), "panic late");
  ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  loop.RunDue();
  EXPECT_EQ(state.alarm.Take(), (KernelLogAlarm::Counts{{"panic", 1}}));
  EXPECT_FALSE(fs::exists(dir / kKernelRecordName));
  clock.Advance(std::chrono::seconds(1));
  loop.RunDue();
  EXPECT_EQ(testsupport::ReadFile(dir / kKernelRecordName),
            std::to_string(unix(local(2023, 11, 14, 11, 0, 5))));

  // Stopped: nothing more is handled.
  watcher.Stop();
  ASSERT_EQ(::write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  loop.RunDue();
  EXPECT_TRUE(state.alarm.Take().empty());
  ::close(writer);
}

TEST(ChooseSource, TheSystemLogWhereItExistsElseTheRecordDevice) {
  testsupport::TempDir root;
  const base::Root r(root.path().string());
  auto none = [](const char*) -> const char* { return nullptr; };
  auto chosen = ChooseSource(r, none);
  EXPECT_EQ(chosen.kind, SourceKind::kKernelRecords);
  EXPECT_EQ(chosen.path, (root / "dev/kmsg").string());
  EXPECT_FALSE(chosen.fromTestVariable);

  fs::create_directories(root / "var/log");
  append(root / "var/log/messages", "");
  chosen = ChooseSource(r, none);
  EXPECT_EQ(chosen.kind, SourceKind::kSyslogFile);
  EXPECT_EQ(chosen.path, (root / "var/log/messages").string());

  // The test variables, the record file first.
  auto file = [](const char* n) -> const char* {
    return std::string(n) == kKernelLogPathVariable ? "/tmp/m" : nullptr;
  };
  chosen = ChooseSource(r, file);
  EXPECT_EQ(chosen.kind, SourceKind::kSyslogFile);
  EXPECT_EQ(chosen.path, "/tmp/m");
  EXPECT_TRUE(chosen.fromTestVariable);
  auto both = [](const char* n) -> const char* {
    return std::string(n) == kKmsgPathVariable ? "/tmp/k" : "/tmp/m";
  };
  chosen = ChooseSource(r, both);
  EXPECT_EQ(chosen.kind, SourceKind::kKernelRecords);
  EXPECT_EQ(chosen.path, "/tmp/k");
}

TEST(KlogLineHandler, DecemberLinesReadInJanuaryDoNotHideLaterOnes) {
  testsupport::TempDir dir;
  base::SimClock clock(local(2024, 1, 1, 0, 0, 30));
  KlogConfCache cache;
  cache.UpdateKlogConfCache(rules({"oom"}));
  KernelLogState state;
  state.rules = &cache;
  KlogLineHandler h(state, 0);
  SyslogLineReader reader(clock);
  auto handle = [&](std::string_view text) {
    KernelLine line;
    if (reader.Read(text, line)) h.Handle(line);
  };
  handle("Dec 31 23:59:58 web1 kernel: oom one");
  EXPECT_EQ(h.last(), unix(local(2023, 12, 31, 23, 59, 58)));
  handle("Jan  1 00:00:10 web1 kernel: oom two");
  EXPECT_EQ(h.last(), unix(local(2024, 1, 1, 0, 0, 10)));
  handle("Mar 15 10:00:00 web1 sshd[1]: oom");  // not the kernel's: no change
  EXPECT_EQ(h.last(), unix(local(2024, 1, 1, 0, 0, 10)));
  EXPECT_EQ(state.alarm.Take(), (KernelLogAlarm::Counts{{"oom", 2}}));
}

}  // namespace
}  // namespace agent::klog
