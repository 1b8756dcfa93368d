// Kernel files that are missing, unreadable or garbled: every collector that reads one gives no
// samples for that pass and says so in exactly one ERROR line (counting the scheduler's own line
// for a collector that gives nothing at all); the history-based ones keep their last readings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "fake_root.h"
#include "funcs/cpu.h"
#include "funcs/df.h"
#include "funcs/diskio.h"
#include "funcs/load_avg.h"
#include "funcs/mem.h"
#include "funcs/net.h"
#include "funcs/open_files.h"
#include "funcs/process_status.h"
#include "metrics/gauges.h"
#include "metrics/registry.h"
#include "support/log_capture.h"

namespace agent::funcs {
namespace {

using testing::FakeRoot;

size_t errorLines(const std::string& logged) {
  size_t n = 0;
  for (size_t at = logged.find("[ERROR]"); at != std::string::npos;
       at = logged.find("[ERROR]", at + 1)) {
    ++n;
  }
  return n;
}

// How a file goes bad.
enum class Bad { Missing, Directory, Binary, Letters };
const char* name(Bad b) {
  switch (b) {
    case Bad::Missing:
      return "missing";
    case Bad::Directory:
      return "a directory";
    case Bad::Binary:
      return "binary garbage";
    case Bad::Letters:
      return "letters for digits";
  }
  return "?";
}

void spoil(FakeRoot& fs, const std::string& path, Bad how, const std::string& good) {
  fs.Remove(path);
  switch (how) {
    case Bad::Missing:
      break;
    case Bad::Directory:
      fs.Write(path + "/x", "");
      break;
    case Bad::Binary:
      fs.Write(path, std::string("\x7f\x00\xff\x01 ?? \n\x00\x00", 11));
      break;
    case Bad::Letters: {
      std::string text = good;
      for (char& c : text) {
        if (c >= '0' && c <= '9') c = 'x';
      }
      fs.Write(path, text);
      break;
    }
  }
}

struct Case {
  std::string file;  // the kernel file the collector reads
  std::string good;  // a sound copy
  // One pass over fs: the samples it gave (nothing: the collector failed).
  std::function<Items(FakeRoot&)> pass;
  // A table of rows (mounts, devices, interfaces) skips lines it does not recognise, so bytes
  // that hold no row at all read as an empty table, as on a host without any: no samples, and no
  // ERROR line required.
  bool rows = false;
};

// A collector that reports from readings a refresher of its own takes: the file is read by the
// refresher, the collector works on what the last good readings left.
struct HistoryCase {
  std::string file;
  std::string first, second;  // two sound copies, a moment apart
  std::function<base::Status(FakeRoot&)> refresh;
  std::function<Items()> collect;
  bool rows = false;
};

// The readings of a sound file, then of a bad one: the pass over the bad one gives no samples and
// one ERROR line; a history-based collector still reports its last readings.
TEST(BadKernelFiles, OneErrorLineAndNoSamplesForThePass) {
  config::GlobalConfig cfg;
  cfg.Collector.FileSys.FileSystem.WhiteList = {"ext4"};
  metrics::GaugeSet gauges;
  metrics::Registry registry;
  ASSERT_TRUE(gauges.Register(registry).ok());

  const std::vector<Case> cases = {
      {"/proc/loadavg", "0.25 1.25 2.07 1/100 5\n",
       [&](FakeRoot& fs) { return LoadAvgMetrics(fs.root(), gauges); }},
      {"/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 400 kB\n",
       [&](FakeRoot& fs) { return MemMetrics(fs.root(), gauges); }},
      {"/proc/sys/fs/file-nr", "512 0 1000\n",
       [&](FakeRoot& fs) {
         fs.Write("/proc/sys/fs/file-max", "1000\n");
         fs.Write("/etc/security/limits.conf", "* hard nofile 800\n");
         return OpenFileNum(fs.root());
       }},
      {"/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n",
       [&](FakeRoot& fs) {
         auto statfs = [](const std::string&) -> base::Result<sys::FsStats> {
           sys::FsStats st;
           st.Blocks = 100;
           st.Bfree = 50;
           st.Bavail = 40;
           st.Frsize = 4096;
           st.Files = 10;
           st.Ffree = 5;
           return st;
         };
         return DfMetrics(fs.root(), cfg.Collector.FileSys, statfs, gauges);
       },
       true},
  };

  for (const auto& tc : cases) {
    for (Bad how : {Bad::Missing, Bad::Directory, Bad::Binary, Bad::Letters}) {
      // Mount lines hold no figures to spoil.
      if (how == Bad::Letters && tc.file == "/proc/mounts") continue;
      SCOPED_TRACE(tc.file + " " + name(how));
      FakeRoot fs;
      fs.Write(tc.file, tc.good);
      Items sound;
      const std::string quiet = agent::testing::LoggedBy([&] { sound = tc.pass(fs); });
      ASSERT_TRUE(sound);
      EXPECT_EQ(errorLines(quiet), 0u) << quiet;
      EXPECT_FALSE(sound->empty());

      spoil(fs, tc.file, how, tc.good);
      Items got;
      const std::string logged = agent::testing::LoggedBy([&] { got = tc.pass(fs); });
      // A collector that gives nothing at all gets the scheduler's own ERROR line instead.
      const size_t lines = errorLines(logged) + (got ? 0 : 1);
      if (tc.rows && how == Bad::Binary) {
        EXPECT_LE(lines, 1u) << logged;
      } else {
        EXPECT_EQ(lines, 1u) << logged;
      }
      if (got) {
        EXPECT_TRUE(got->empty()) << got->size() << " samples";
      }
    }
  }
}

// Two sound readings, then a bad one: the refresh says so in one ERROR line and keeps the pair it
// had, so the collector, which runs whatever its refresher did, still reports the last readings.
TEST(BadKernelFiles, HistoryCollectorsKeepTheirLastReadings) {
  metrics::GaugeSet gauges;
  metrics::Registry registry;
  ASSERT_TRUE(gauges.Register(registry).ok());
  base::SimClock clock;
  // Fresh for every case.
  std::unique_ptr<CpuHistory> cpu;
  std::unique_ptr<DiskHistory> disk;
  std::unique_ptr<NetHistory> net;
  const std::string netHead =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  const std::vector<HistoryCase> cases = {
      {"/proc/stat",
       "cpu  100 0 50 1000 10 0 0 0 0 0\ncpu0 100 0 50 1000 10 0 0 0 0 0\nprocesses 10\n",
       "cpu  150 0 70 1200 10 0 0 0 0 0\ncpu0 150 0 70 1200 10 0 0 0 0 0\nprocesses 12\n",
       [&](FakeRoot& fs) { return UpdateCpuStat(*cpu, fs.root()); },
       [&] { return CpuMetrics(*cpu, gauges); }},
      {"/proc/diskstats", "   8       0 sda 100 0 800 50 200 0 1600 80 0 120 130 0 0 0 0 0 0\n",
       "   8       0 sda 140 0 900 60 220 0 1700 90 0 220 230 0 0 0 0 0 0\n",
       [&](FakeRoot& fs) {
         clock.Advance(std::chrono::seconds(1));
         return UpdateDiskStats(*disk, fs.root(), "6.1.0", clock);
       },
       [&] { return IOStatsMetrics(*disk, {.WhiteList = {".*"}, .BlackList = {}}, gauges); }, true},
      {"/proc/net/dev", netHead + "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n",
       netHead + "  eth0: 5000 50 0 0 0 0 0 0 6000 60 0 0 0 0 0 0\n",
       [&](FakeRoot& fs) {
         clock.Advance(std::chrono::seconds(1));
         return UpdateIfStats(*net, fs.root(), {}, clock);
       },
       [&] { return NetMetrics(*net, gauges); }, true},
  };
  for (const auto& tc : cases) {
    for (Bad how : {Bad::Missing, Bad::Directory, Bad::Binary, Bad::Letters}) {
      SCOPED_TRACE(tc.file + " " + name(how));
      FakeRoot fs;
      cpu = std::make_unique<CpuHistory>();
      disk = std::make_unique<DiskHistory>();
      net = std::make_unique<NetHistory>();
      fs.Write(tc.file, tc.first);
      ASSERT_TRUE(tc.refresh(fs).ok());
      fs.Write(tc.file, tc.second);
      ASSERT_TRUE(tc.refresh(fs).ok());
      const Items sound = tc.collect();
      ASSERT_TRUE(sound);
      ASSERT_FALSE(sound->empty());

      spoil(fs, tc.file, how, tc.second);
      base::Status refreshed;
      Items got;
      const std::string logged = agent::testing::LoggedBy([&] {
        refreshed = tc.refresh(fs);
        got = tc.collect();
      });
      ASSERT_TRUE(got);
      if (tc.rows && how == Bad::Binary && refreshed.ok()) {
        // No row at all: as on a host without disks or interfaces, nothing to report.
        EXPECT_TRUE(got->empty());
        continue;
      }
      EXPECT_FALSE(refreshed.ok());
      EXPECT_EQ(errorLines(logged), 1u) << logged;
      EXPECT_EQ(*got, *sound);
    }
  }
}

}  // namespace
}  // namespace agent::funcs
