// The filesystem collector over a mount table of the test's own and a stand-in statfs: samples,
// the inode rule for gauges, sizes of 0, a mount that cannot be measured and one whose statfs
// never returns.
#include "funcs/df.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "fake_root.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "sys/timed_statfs.h"

namespace agent::funcs {
namespace {

TEST(DfMetrics, SpaceAndInodeSamplesPerKeptMount) {
  testing::FakeRoot fs;
  fs.Write("/proc/mounts",
           "/dev/sda1 / ext4 rw,relatime 0 0\n"
           "/dev/sdb1 /mnt/ro\\040disk xfs ro,relatime 0 0\n"
           "/dev/sdc1 /noinodes vfat rw 0 0\n"
           "/dev/sdd1 /empty ext4 rw 0 0\n"
           "/dev/sde1 /stale nfs rw 0 0\n"
           "proc /proc proc rw 0 0\n");
  config::FileSysConfig lists;
  lists.MountDevice.WhiteList = {"^/dev/"};
  std::vector<std::string> asked;
  const sys::StatFsFn statfs = [&](const std::string& path) -> base::Result<sys::FsStats> {
    asked.push_back(path);
    const std::string point = path.substr(fs.root().base().size());
    if (point == "/") return sys::FsStats{100, 40, 30, 10, 4, 4096};
    if (point == "/mnt/ro disk") return sys::FsStats{10, 10, 10, 5, 5, 1024};
    if (point == "/noinodes") return sys::FsStats{10, 5, 5, 0, 0, 512};
    if (point == "/empty") return sys::FsStats{0, 0, 0, 0, 0, 4096};
    return base::Status::Error("statfs " + path + ": stale file handle");
  };
  metrics::GaugeSet gauges;
  const auto items = DfMetrics(fs.root(), lists, statfs, gauges);
  ASSERT_TRUE(items);
  std::map<std::string, std::vector<std::pair<std::string, double>>> byTags;
  for (const auto& v : *items) byTags[v.Tags].emplace_back(v.Metric, v.Value);

  const std::vector<std::pair<std::string, double>> root = {
      {"sys.host.disk.df.used", 245760},
      {"sys.host.disk.df.free", 122880},
      {"sys.host.disk.df.used.percent", 66.7},
      {"sys.host.disk.df.free.percent", 33.3},
      {"sys.host.disk.fs.ro", 0},
      {"sys.host.disk.inodes.used", 6},
      {"sys.host.disk.inodes.free", 4},
      {"sys.host.disk.inodes.used.percent", 60},
      {"sys.host.disk.inodes.free.percent", 40},
  };
  EXPECT_EQ(byTags["device=/dev/sda1,mount=/"], root);
  // The tag keeps the mount point as the mount table writes it; statfs got the decoded path.
  ASSERT_EQ(byTags["device=/dev/sdb1,mount=/mnt/ro\\040disk"].size(), 9u);
  EXPECT_EQ(byTags["device=/dev/sdb1,mount=/mnt/ro\\040disk"][4].second, 1);
  EXPECT_EQ(byTags["device=/dev/sdc1,mount=/noinodes"].size(), 5u);  // no inode samples
  EXPECT_EQ(byTags.count("device=/dev/sdd1,mount=/empty"), 0u);      // size 0
  EXPECT_EQ(byTags.size(), 3u);  // the stale mount is logged and left out
  EXPECT_EQ(asked.size(), 5u);

  // Gauges only for file systems with inodes.
  EXPECT_EQ(gauges.disk_df_used_percent.WithLabels({"/dev/sda1", "/"}).Value(), 60.0 * 100 / 90);
  EXPECT_EQ(gauges.disk_inodes_free.WithLabels({"/dev/sda1", "/"}).Value(), 4);
  EXPECT_EQ(gauges.disk_df_free.SeriesCount(), 2u);

  // No white list: nothing; no mount table: nothing.
  EXPECT_TRUE(DfMetrics(fs.root(), {}, statfs, gauges)->empty());
  fs.Remove("/proc/mounts");
  EXPECT_TRUE(DfMetrics(fs.root(), lists, statfs, gauges)->empty());
}

// A stale network mount: statfs on it never returns. The pass still ends, with one ERROR line for
// that mount and the figures of the others, and later passes do not ask it again while its call
// hangs.
TEST(DfMetrics, AMountWhoseStatfsHangsCostsOnlyItsOwnFigures) {
  using namespace std::chrono_literals;
  testing::FakeRoot fs;
  fs.Write("/proc/mounts",
           "/dev/sda1 / ext4 rw 0 0\n"
           "server:/export /stale nfs rw 0 0\n"
           "/dev/sdb1 /data xfs rw 0 0\n");
  config::FileSysConfig lists;
  lists.MountDevice.WhiteList = {"^/dev/", ":/"};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int staleCalls = 0, staleInside = 0;
  const std::string stale = fs.root().Path("/stale");
  const sys::StatFsFn hangs = [&](const std::string& path) -> base::Result<sys::FsStats> {
    if (path == stale) {
      std::unique_lock lock(mu);
      ++staleCalls;
      ++staleInside;
      cv.wait(lock, [&] { return released; });
      --staleInside;
    }
    return sys::FsStats{100, 40, 30, 10, 4, 4096};
  };
  const auto release = [&] {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  const sys::StatFsFn statfs = sys::WithTimeout(hangs, 100ms);
  metrics::GaugeSet gauges;
  for (int pass = 0; pass < 2; ++pass) {
    std::future<Items> items;
    const std::string log = agent::testing::LoggedBy([&] {
      items = std::async(std::launch::async,
                         [&] { return DfMetrics(fs.root(), lists, statfs, gauges); });
      if (items.wait_for(10s) != std::future_status::ready) release();  // or it never ends
    });
    ASSERT_TRUE(items.valid());
    const Items got = items.get();
    ASSERT_TRUE(got);
    std::set<std::string> tags;
    for (const auto& v : *got) tags.insert(v.Tags);
    EXPECT_EQ(tags,
              (std::set<std::string>{"device=/dev/sda1,mount=/", "device=/dev/sdb1,mount=/data"}))
        << pass;
    EXPECT_EQ(log.find("[ERROR]"), log.rfind("[ERROR]")) << log;
    EXPECT_NE(log.find("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs " + stale),
              std::string::npos)
        << log;
  }
  std::unique_lock lock(mu);
  EXPECT_EQ(staleCalls, 1);
  lock.unlock();
  release();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard g(mu);
    return staleInside == 0;
  }));
}

}  // namespace
}  // namespace agent::funcs
