// The synchronisation with the heartbeat server's answer: the watch lists, the plugin files that
// stay or go (a download's temporary file among them), the plugins started and stopped up to the
// cap, a missing or unreadable plugin directory, the periodic task, and the plugin gauges.
#include "cron/plugin_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/own_files.h"
#include "config/config.h"
#include "plugins/download.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::cron {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Answer = ::tolvik3::MonitorItemsResponse;

void addItem(Answer& a, const std::string& script, const std::string& md5) {
  auto* i = a.add_monitoritems();
  i->set_scriptname(script);
  i->set_scriptmd5(md5);
  i->set_frequency(60);
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class PluginSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Update([&](config::GlobalConfig& c) {
      c.Plugin.Dir = plugins_.string();
      c.Heartbeat.Interval = 30;
      c.Ip = "127.0.0.9";
    });
    ASSERT_TRUE(base::MakeOwnDirs(plugins_).ok());  // 0755 whatever the umask
  }
  // SyncPlugins with what it printed.
  base::Status sync(const Answer& a, std::string* printed = nullptr) {
    ::testing::internal::CaptureStdout();
    base::Status s = SyncPlugins(a, watch_, set_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return s;
  }
  void touch(const std::string& name) { std::ofstream(plugins_ / name) << "x"; }

  testsupport::TempDir dir_{"plugin_sync"};
  const fs::path plugins_ = dir_ / "plugins";
  base::SimClock clock_;
  base::ManualLoop loop_{clock_};  // stepped only by the periodic task's test: no plugin runs
  base::InlineExecutor pool_;
  funcs::WatchLists watch_;
  plugins::PluginSet set_{[](const plugins::Item&, base::Periodic::Done done) { done(); }, loop_,
                          pool_};
};

TEST_F(PluginSyncTest, FilesNoItemNamesAreRemovedAndPluginsFollowTheAnswer) {
  for (const char* f : {"run.sh", "common", "stale.sh", "nomd5.sh"}) touch(f);
  fs::create_directories(plugins_ / "emptydir");
  fs::create_directories(plugins_ / "fulldir");
  std::ofstream(plugins_ / "fulldir" / "keep") << "x";
  Answer a;
  addItem(a, "run.sh,common", "m1,m2");
  addItem(a, "first.sh", "dup");
  addItem(a, "nomd5.sh", "");  // never started, but its file stays
  addItem(a, "second.sh", "dup");
  a.add_monitorprocesses()->set_processname("nginx");
  a.add_monitorports(8080);

  std::string printed;
  ASSERT_TRUE(sync(a, &printed).ok());
  EXPECT_EQ(entries(plugins_), (std::set<std::string>{"run.sh", "common", "nomd5.sh", "fulldir"}));
  EXPECT_NE(printed.find("[cron][syncMinePlugins] Succeed to delete file: stale.sh\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[cron][syncMinePlugins] Succeed to delete file: emptydir\n"),
            std::string::npos);
  EXPECT_NE(printed.find("[cron][syncMinePlugins] Fail to delete file: fulldir\n"),
            std::string::npos);
  ASSERT_EQ(set_.Plugins().size(), 2u);
  EXPECT_EQ(set_.Plugins().at("m1,m2").scriptname(), "run.sh,common");
  EXPECT_EQ(set_.Plugins().at("dup").scriptname(), "second.sh");  // the later item wins
  ASSERT_EQ(watch_.MonitorProcesses()->size(), 1u);
  EXPECT_EQ((*watch_.Ports()), std::vector<uint32_t>{8080});

  // common stays while a list names it, and goes once none does.
  Answer b;
  addItem(b, "run.sh", "m1");
  ASSERT_TRUE(sync(b).ok());
  EXPECT_EQ(entries(plugins_), (std::set<std::string>{"run.sh", "fulldir"}));
  EXPECT_EQ(set_.Plugins().size(), 1u);
  EXPECT_TRUE(set_.Plugins().contains("m1"));
}

TEST_F(PluginSyncTest, AnAnswerWithoutItemsEmptiesTheDirectoryAndStopsEverything) {
  Answer a;
  addItem(a, "run.sh", "m1");
  a.add_monitorports(22);
  ASSERT_TRUE(sync(a).ok());
  touch("run.sh");
  ASSERT_EQ(set_.Plugins().size(), 1u);

  Answer none;
  none.add_monitorprocesses()->set_processname("sshd");
  const std::string log = testing::LoggedBy([&] { ASSERT_TRUE(sync(none).ok()); });
  EXPECT_NE(log.find("[cron][syncMinePlugins] mine plugins is null,clear all plugins"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(plugins_));
  EXPECT_TRUE(set_.Plugins().empty());
  EXPECT_TRUE(watch_.Ports()->empty());
  EXPECT_EQ(watch_.MonitorProcesses()->at(0).ProcessName, "sshd");
}

TEST_F(PluginSyncTest, ADownloadUnderWayKeepsItsTemporaryFile) {
  touch(".download-run.sh-abc123");  // left by a crash: goes like any unnamed file
  touch(".download-run.sh-def456");
  plugins::PendingScript pending(plugins_.string() + "/", ".download-run.sh-def456");
  Answer a;
  addItem(a, "run.sh", "m1");
  ASSERT_TRUE(sync(a).ok());
  EXPECT_EQ(entries(plugins_), (std::set<std::string>{".download-run.sh-def456"}));
}

// A synchronisation that lists the directory while a download's temporary file has just been
// made leaves it alone: the download is known before its file exists.
TEST_F(PluginSyncTest, ASyncAsTheDownloadsFileAppearsLeavesItAlone) {
  testsupport::FileServer server;
  const std::string content = "#!/bin/sh\necho '[]'\n";
  server.Put("run.sh", content);
  Answer a;
  addItem(a, "run.sh", "m1");
  std::string temp;
  auto pending = plugins::downloadScript(server.Base(), plugins_.string() + "/", "run.sh", 5s,
                                         [&](const std::string& path) {
                                           temp = path;
                                           ASSERT_TRUE(fs::exists(path));
                                           ASSERT_TRUE(sync(a).ok());
                                         });
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_EQ(pending->path(), temp);
  EXPECT_EQ(testsupport::ReadFile(temp), content);
  ASSERT_TRUE(pending->PutInPlace((plugins_ / "run.sh").string()).ok());
  EXPECT_EQ(entries(plugins_), (std::set<std::string>{"run.sh"}));
}

// An answer of thousands of items starts no more than the cap, in the answer's order, with one
// ERROR line per synchronisation naming how many were refused.
TEST_F(PluginSyncTest, ThousandsOfItemsStartAtMostTheCap) {
  plugins::PluginSet capped([](const plugins::Item&, base::Periodic::Done done) { done(); }, loop_,
                            pool_);
  Answer a;
  addItem(a, "last-by-checksum.sh", "zz");  // first in the answer, last in checksum order
  for (int i = 0; i < 5000; ++i) {
    addItem(a, "p" + std::to_string(i) + ".sh", "m" + std::to_string(i));
  }
  for (int round = 0; round < 2; ++round) {
    base::Status st;
    const std::string log = testing::LoggedBy([&] {
      ::testing::internal::CaptureStdout();
      st = SyncPlugins(a, watch_, capped);
      ::testing::internal::GetCapturedStdout();
    });
    EXPECT_TRUE(st.ok());
    EXPECT_NE(log.find("[ERROR][plugins][AddNewPlugins] 4745 plugins refused, at most 256 run at "
                       "once\n"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_EQ(log.find("[ERROR]"), log.rfind("[ERROR]"));
    size_t started = 0;  // one offset line per plugin started
    for (size_t at = log.find(" offset:"); at != std::string::npos;
         at = log.find(" offset:", at + 1)) {
      ++started;
    }
    EXPECT_EQ(started, round == 0 ? 256u : 0u);
    EXPECT_EQ(capped.Plugins().size(), 256u);
    EXPECT_TRUE(capped.Plugins().contains("zz"));
  }
}

TEST_F(PluginSyncTest, AMissingDirectoryIsCreatedAnUnreadableOneIsTriedAgain) {
  fs::remove_all(plugins_);
  Answer a;
  addItem(a, "run.sh", "m1");
  ASSERT_TRUE(sync(a).ok());
  EXPECT_TRUE(fs::is_directory(plugins_));
  EXPECT_EQ(fs::status(plugins_).permissions(), fs::perms(0755));
  EXPECT_EQ(set_.Plugins().size(), 1u);

  // A file where the directory should be: nothing of the plugins changes, the lists do.
  fs::remove_all(plugins_);
  std::ofstream(plugins_) << "x";
  Answer b;
  addItem(b, "other.sh", "m9");
  b.add_monitorports(443);
  std::string printed;
  EXPECT_FALSE(sync(b, &printed).ok());
  EXPECT_EQ(printed, "[cron][syncMinePlugins] Read dir error: " + plugins_.string() + "\n");
  EXPECT_TRUE(set_.Plugins().contains("m1"));
  EXPECT_EQ((*watch_.Ports()), std::vector<uint32_t>{443});
  fs::remove(plugins_);
  EXPECT_TRUE(sync(b).ok());
  EXPECT_TRUE(set_.Plugins().contains("m9"));
  EXPECT_FALSE(set_.Plugins().contains("m1"));
}

TEST_F(PluginSyncTest, ADirectoryOthersMayWriteToIsRefusedWithOneLinePerSync) {
  fs::remove_all(plugins_);
  Answer a;
  addItem(a, "run.sh", "m1");
  ASSERT_TRUE(sync(a).ok());
  EXPECT_EQ(fs::status(dir_ / "plugins").permissions(), fs::perms(0755));

  fs::permissions(plugins_, fs::perms(0777));
  touch("stale.sh");
  Answer b;
  addItem(b, "other.sh", "m9");
  for (int round = 0; round < 2; ++round) {
    base::Status st;
    const std::string logged = testing::LoggedBy([&] { st = sync(b); });
    EXPECT_FALSE(st.ok());
    const std::string line =
        "[ERROR][cron][syncMinePlugins] refused plugin dir: " + plugins_.string() +
        "/ is writable by group or others (mode 0777)\n";
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(logged.find("[ERROR]"), logged.rfind("[ERROR]")) << logged;
  }
  EXPECT_TRUE(set_.Plugins().contains("m1"));
  EXPECT_FALSE(set_.Plugins().contains("m9"));
  EXPECT_TRUE(fs::exists(plugins_ / "stale.sh"));
}

// The synchronisation asks one period after the start and one period after each answer; the
// gauges are set at once and every period; a failed call changes nothing; stopped, neither
// runs again.
TEST_F(PluginSyncTest, TheTasksRunEveryPeriodAndAFailedCallChangesNothing) {
  int calls = 0;
  bool fail = false;
  plugins::Stats stats;
  metrics::GaugeSet gauges;
  ::testing::internal::CaptureStdout();
  PluginSyncTasks tasks = SyncMinePlugins(watch_, set_, stats, gauges, loop_, pool_,
                                          [&](const std::string& ip) -> base::Result<Answer> {
                                            EXPECT_EQ(ip, "127.0.0.9");
                                            ++calls;
                                            if (fail) return base::Status::Error("unreachable");
                                            Answer a;
                                            addItem(a, "run.sh", "m1");
                                            return a;
                                          });
  stats.CountFailure("a.sh");
  loop_.RunDue();
  const auto failures = [&] { return gauges.plugin_fail_num.WithLabels({"plugin=a.sh"}).Value(); };
  EXPECT_EQ(failures(), 1);  // the gauges at once
  EXPECT_EQ(calls, 0);       // the first call comes one period after the start
  stats.CountFailure("a.sh");
  clock_.Advance(29s);
  loop_.RunDue();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(failures(), 1);
  clock_.Advance(1s);
  loop_.RunDue();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failures(), 2);
  EXPECT_TRUE(set_.Plugins().contains("m1"));
  fail = true;
  clock_.Advance(30s);
  loop_.RunDue();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(set_.Plugins().contains("m1"));

  tasks.sync->Stop();
  tasks.gauges->Stop();
  clock_.Advance(300s);
  loop_.RunDue();
  EXPECT_EQ(calls, 2);
  ::testing::internal::GetCapturedStdout();
}

TEST(PluginsToGauges, EveryTableEntryWithThePrefixedLabel) {
  plugins::Stats stats;
  stats.RecordLatency("a.sh", 120);
  stats.RecordLatency("a.sh", 80);
  stats.CountFailure("b.sh");
  stats.CountFailure("b.sh");
  metrics::GaugeSet gauges;
  PluginsToGauges(stats, gauges);
  EXPECT_EQ(gauges.plugin_current_latency.WithLabels({"plugin=a.sh"}).Value(), 80);
  EXPECT_EQ(gauges.plugin_max_latency.WithLabels({"plugin=a.sh"}).Value(), 120);
  EXPECT_EQ(gauges.plugin_fail_num.WithLabels({"plugin=b.sh"}).Value(), 2);
}

}  // namespace
}  // namespace agent::cron
