// Plugin runs with real scripts in a temporary plugin directory and a loopback server that
// serves them: report types, failures and their counts, the health sample, time-outs that kill
// a script with its children, verified and bounded downloads and refused names, and runs that
// hold no thread while their script runs or while they wait for it.
#include "plugins/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>

#include "base/duration.h"
#include "base/work_pool.h"
#include "config/config.h"
#include "plugins/scheduler.h"
#include "plugins/script_files.h"
#include "support/file_server.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using define::MetricValue;

// SetUp configures this address as the agent's own, and the tests expect it as the endpoint of the
// samples sent, whatever endpoint the script printed.
constexpr char kIp[] = "127.0.0.9";

// Tells a live process from an ended one by its state letter, two characters after the last ')':
// in "123 (sleep) S 1" that is the S. The search runs from the end because a command name may
// itself contain ')'. A zombie (Z) counts as ended, since a killed child stays in that state until
// it is reaped; so does text without a ')'.
bool processRunning(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// Runs plugins against a private directory, a loopback server and callbacks that keep what is
// sent. Each callback call appends one list, so updates_.size() is the number of calls and
// updates_[0].size() the number of samples in the first. A test that runs several scripts must
// clear the lists or count on from the earlier runs.
class PluginRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is global to the process, so the fields tests change (the directory, the
    // gray transfer) are set again before each test.
    config::Update([&](config::GlobalConfig& c) {
      c.Plugin.Dir = dir_.path().string();  // without the "/": joined with one
      c.Ip = kIp;
      c.Transfer.Gray = "";
    });
    // env_ points into the fixture, here and through the captured this, so an asynchronous run
    // must be over before its test returns.
    env_.stats = &stats_;
    env_.update = [this](const std::vector<MetricValue>& v) {
      // With PluginRunAsync the callbacks may run on another thread than the test's, which takes
      // the same lock when it reads the list.
      std::lock_guard lock(mu_);
      updates_.push_back(v);
    };
    env_.updateGray = [this](const std::vector<MetricValue>& v) {
      std::lock_guard lock(mu_);
      grays_.push_back(v);
    };
    env_.stringUpdate = [this](const std::vector<StringValue>& v) {
      std::lock_guard lock(mu_);
      strings_.push_back(v);
    };
    // Shortens the unit of the script time-out: the 20 that item() sets lasts 20 x 100 ms = 2 s.
    // Tests that depend on the length set their own unit.
    env_.timeoutSecond = 100ms;
  }

  // The content goes through a scratch directory of its own, so no extra file shows up where tests
  // list the plugin directory. The temporary stream is closed at the end of its statement, before
  // FileMd5 reads the file.
  static std::string md5Of(const std::string& content) {
    testsupport::TempDir scratch("plugin_md5");
    std::ofstream(scratch / "f", std::ios::binary) << content;
    return FileMd5((scratch / "f").string()).value();
  }
  // A shell script with body, put in the plugin directory; its checksum.
  std::string install(const std::string& name, const std::string& body) {
    // The checksum covers the whole file, with the interpreter line and the final newline, not
    // just the body.
    const std::string content = "#!/bin/sh\n" + body + "\n";
    std::ofstream(dir_ / name, std::ios::binary) << content;
    fs::permissions(dir_ / name, fs::perms(0755));
    return md5Of(content);
  }
  ::tolvik3::MonitorItem item(const std::string& names, const std::string& sums, int type = 0) {
    ::tolvik3::MonitorItem i;
    // Both fields may hold comma-separated lists, which must have the same number of entries.
    i.set_scriptname(names);
    i.set_scriptmd5(sums);
    i.set_reporttype(type);
    i.set_metricname("app.queue.depth");
    i.set_frequency(30);
    i.set_scripttimeout(20);
    // A script that is missing or has another checksum is fetched from the test server, so
    // server_.Requests() shows whether a run tried to download.
    i.set_downloaddomainname(server_.Base());
    return i;
  }
  // Counts are kept under the item's script name exactly as given. A script without an entry has
  // not failed and gives 0.
  int64_t failures(const std::string& script) {
    auto t = stats_.GetFailedNumMap();
    return t.contains(script) ? t[script] : 0;
  }
  // PluginRun returns when the run is over, so the tests read the lists and counts right after
  // this call.
  std::string run(const ::tolvik3::MonitorItem& i) {
    return testing::LoggedBy([&] { PluginRun(i, env_); });
  }

  testsupport::TempDir dir_{"plugin_dir"};
  testsupport::FileServer server_;
  Stats stats_;
  // Declared after stats_, which it points to, and so destroyed before it.
  RunEnv env_;
  std::mutex mu_;
  std::vector<std::vector<MetricValue>> updates_, grays_;
  std::vector<std::vector<StringValue>> strings_;
};

TEST(FileMd5, KnownDigestsAndAMissingFile) {
  testsupport::TempDir d("md5");
  std::ofstream(d / "abc") << "abc";
  // Opening the stream is enough to create the file, with no bytes in it.
  std::ofstream(d / "empty");
  EXPECT_EQ(FileMd5((d / "abc").string()).value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(FileMd5((d / "empty").string()).value(), "d41d8cd98f00b204e9800998ecf8427e");
  // Starts at 0 so that ENOENT below can only come from the call.
  int openErrno = 0;
  EXPECT_FALSE(FileMd5((d / "none").string(), &openErrno).ok());
  EXPECT_EQ(openErrno, ENOENT);
}

// A name is refused when it is empty, holds a '/' or has ".." anywhere in it, which also rules out
// "x..y". A single leading dot is allowed.
TEST(ScriptNames, OnlyPlainFileNamesAreSafe) {
  for (const char* bad : {"", "/etc/cron.d/x", "../x", "a/b", "..", "x..y", "/"}) {
    EXPECT_FALSE(SafeScriptName(bad)) << bad;
  }
  for (const char* good : {"run.sh", "common", ".hidden", "a.b.c"}) {
    EXPECT_TRUE(SafeScriptName(good)) << good;
  }
  EXPECT_EQ(PluginDir("/opt/plugins"), "/opt/plugins/");
  EXPECT_EQ(PluginDir("/opt/plugins/"), "/opt/plugins/");
  // An empty setting stays empty: adding the slash would turn it into the root directory.
  EXPECT_EQ(PluginDir(""), "");
  EXPECT_EQ(SplitList("a,b"), (std::vector<std::string>{"a", "b"}));
  // An empty string gives one empty entry, not an empty list, so an item without a script name
  // still reaches the name check and is refused there.
  EXPECT_EQ(SplitList(""), (std::vector<std::string>{""}));
}

TEST_F(PluginRunTest, TypeZeroSamplesAreStampedAndFollowedByTheHealthSample) {
  // The first sample sets every field, the second uses lower-case keys and an unknown one. Only
  // tags, value and metric type come from the script; metric, endpoint, time and frequency are
  // overwritten, keys match in either case and the unknown key is ignored.
  const std::string sum = install(
      "depth.sh",
      R"(echo '[{"Tags":"disk=sda","Value":3.5,"Metric":"x","Endpoint":"y","Timestamp":1,"Frequency":9,"MetricType":"gauge"},{"tags":"disk=sdb","value":4,"extra":true}]')");
  // The script prints timestamp 1, so a time not below this one proves that the run put in its
  // own.
  const int64_t before = std::time(nullptr);
  const std::string log = run(item("depth.sh", sum));
  ASSERT_EQ(updates_.size(), 1u) << log;
  const auto& sent = updates_[0];
  // Two samples from the script and the health sample, sent last in the same list.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Tags, "disk=sda");
  EXPECT_EQ(sent[0].Value, 3.5);
  EXPECT_EQ(sent[0].MetricType, "gauge");
  EXPECT_EQ(sent[1].Tags, "disk=sdb");
  EXPECT_EQ(sent[1].Value, 4);
  EXPECT_EQ(sent[1].MetricType, "");
  for (const auto& v : sent) {
    EXPECT_EQ(v.Endpoint, kIp);
    EXPECT_EQ(v.Timestamp, sent[0].Timestamp);
    EXPECT_EQ(v.Frequency, 30);
  }
  EXPECT_GE(sent[0].Timestamp, before);
  EXPECT_EQ(sent[0].Metric, "app.queue.depth");
  EXPECT_EQ(sent[2].Metric, "sys.host.plugin.timeout");
  EXPECT_EQ(sent[2].Tags, "plugin=app.queue.depth");
  // 1 means that the script ended in time; a run that timed out sends 0.
  EXPECT_EQ(sent[2].Value, 1);
  // Three values were sent but two are counted: the health sample does not add to the number.
  EXPECT_EQ(stats_.ProcessedNum(), 2);
  EXPECT_EQ(failures("depth.sh"), 0);
  EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains("depth.sh"));
  EXPECT_TRUE(grays_.empty());
  EXPECT_EQ(server_.Requests(), 0);  // present with the right checksum: nothing fetched
  EXPECT_EQ(fs::status(dir_ / "depth.sh").permissions(), fs::perms(0755));
  EXPECT_NE(log.find("[plugins][PluginRun] start exec plugin:" + (dir_ / "depth.sh").string() +
                     ",jobid:"),
            std::string::npos)
      << log;

  // With a gray transfer the same list goes there too.
  config::Update([](config::GlobalConfig& c) { c.Transfer.Gray = "gray"; });
  // The second run appends to updates_, so its list is at index 1, while grays_ gets its first
  // entry.
  run(item("depth.sh", sum));
  ASSERT_EQ(grays_.size(), 1u);
  EXPECT_EQ(grays_[0], updates_[1]);
}

TEST_F(PluginRunTest, OutputThatIsNotAListOfSamples) {
  const struct Case {
    const char* name;
    const char* body;
    // Doubles as the expected number of update calls, since the health sample goes out in a list
    // of its own here.
    size_t healthOnly;  // 1: only the health sample is sent; 0: nothing is sent
    int64_t failed;
  } cases[] = {
      {"null.sh", "echo null", 1, 0},
      {"empty.sh", "true", 0, 1},
      {"text.sh", R"(echo '[{"Tags":"a=b","Value":"3"}]')", 0, 1},
      {"object.sh", R"(echo '{"Value":3}')", 0, 1},
      {"broken.sh", "echo '[{'", 0, 1},
  };
  // "null" decodes as an empty list and is a good run, whereas no output at all is not JSON and
  // fails. One value of the wrong type is enough to fail the output. Each case has its own script
  // name, so the failure counts do not add up across cases.
  for (const Case& c : cases) {
    updates_.clear();
    const std::string log = run(item(c.name, install(c.name, c.body)));
    ASSERT_EQ(updates_.size(), c.healthOnly) << c.name << log;
    if (c.healthOnly) {
      ASSERT_EQ(updates_[0].size(), 1u);
      EXPECT_EQ(updates_[0][0].Metric, "sys.host.plugin.timeout");
      EXPECT_EQ(updates_[0][0].Value, 1);
    } else {
      EXPECT_NE(log.find("[plugins][PluginRun] json.Unmarshal stdout of"), std::string::npos)
          << c.name << log;
    }
    EXPECT_EQ(failures(c.name), c.failed) << c.name;
    // Latency is recorded for failed output too, because the script itself did run to its end.
    EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains(c.name)) << c.name;
  }
}

TEST_F(PluginRunTest, TypeOneTypeTwoAndUnknownTypes) {
  // The same kind of output fails as type 0, where the value must be a number; type 1 requires
  // text, so the number in badtext.sh below is the one that cannot be decoded.
  const std::string sum = install("text.sh", R"(echo '[{"Tags":"k=v","Value":"up"}]')");
  run(item("text.sh", sum, 1));
  ASSERT_EQ(strings_.size(), 1u);
  ASSERT_EQ(strings_[0].size(), 1u);
  EXPECT_EQ(strings_[0][0].value(), "up");
  EXPECT_EQ(strings_[0][0].tags(), "k=v");
  EXPECT_EQ(strings_[0][0].metric(), "app.queue.depth");
  EXPECT_EQ(strings_[0][0].endpoint(), kIp);
  EXPECT_GT(strings_[0][0].timestamp(), 0);
  EXPECT_TRUE(updates_.empty());  // no health sample for text samples

  // Undecodable text output: logged, latency kept, not counted as a failure.
  const std::string bad = install("badtext.sh", R"(echo '[{"Value":1}]')");
  const std::string log = run(item("badtext.sh", bad, 1));
  EXPECT_NE(log.find("json.Unmarshal stdout of"), std::string::npos) << log;
  EXPECT_EQ(failures("badtext.sh"), 0);
  EXPECT_TRUE(stats_.GetCurrentLatencyMap().contains("badtext.sh"));
  EXPECT_EQ(strings_.size(), 1u);

  // Type 2 runs the script and logs success without sending its output. Type 7 is only logged as
  // illegal. Neither adds a sample or a failure, as the unchanged sizes and the count of 0 below
  // show.
  EXPECT_NE(run(item("text.sh", sum, 2)).find("success,jobid:"), std::string::npos);
  EXPECT_NE(run(item("text.sh", sum, 7)).find("[plugins][PluginRun] plugin.ReportType illegal"),
            std::string::npos);
  EXPECT_EQ(strings_.size(), 1u);
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(failures("text.sh"), 0);
}

TEST_F(PluginRunTest, FailingScriptsAndStandardError) {
  // Valid output is printed before the exit, so the failure comes from the exit status alone.
  // Unlike a time-out, such a run sends no health sample.
  const std::string exit3 = install("exit3.sh", "echo '[]'; exit 3");
  std::string log = run(item("exit3.sh", exit3));
  EXPECT_NE(log.find("failed, error:exit status 3,jobid:"), std::string::npos) << log;
  EXPECT_EQ(failures("exit3.sh"), 1);
  EXPECT_TRUE(updates_.empty());

  // Standard error alone is worth a line, not a failure.
  const std::string noisy = install("noisy.sh", "echo careful >&2; echo '[]'");
  log = run(item("noisy.sh", noisy));
  EXPECT_NE(log.find("[plugins][PluginRun] exec plugin:" + (dir_ / "noisy.sh").string() +
                     " stderr, error:careful\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(failures("noisy.sh"), 0);
  // Still one list in total: the run of exit3.sh added none.
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].back().Value, 1);
}

TEST_F(PluginRunTest, TimeOutKillsTheScriptWithItsChildrenAndSendsHealthZero) {
  // The script's child ignores SIGTERM; only a kill of the whole group stops it.
  const std::string sum = install(
      "slow.sh", "trap '' TERM; sleep 60 & echo $! > " + (dir_ / "child.pid").string() + "; wait");
  auto i = item("slow.sh", sum);
  // 0 selects the default of 30 units, here 30 x 50 ms = 1.5 s.
  i.set_scripttimeout(0);  // 30 "seconds" of 50 ms here
  env_.timeoutSecond = 50ms;
  const auto start = std::chrono::steady_clock::now();
  const std::string log = run(i);
  // Well below the child's 60 s of sleep, so the run cannot have waited for the child to end by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(log.find("timeout, killed,jobid:"), std::string::npos) << log;
  EXPECT_NE(log.find(",timeout:30"), std::string::npos) << log;
  // A time-out counts as a failure and still sends a list, which holds only the health sample with
  // value 0.
  EXPECT_EQ(failures("slow.sh"), 1);
  ASSERT_EQ(updates_.size(), 1u);
  ASSERT_EQ(updates_[0].size(), 1u);
  EXPECT_EQ(updates_[0][0].Metric, "sys.host.plugin.timeout");
  EXPECT_EQ(updates_[0][0].Value, 0);
  EXPECT_EQ(updates_[0][0].Tags, "plugin=app.queue.depth");
  const pid_t child = std::stoi(testsupport::ReadFile(dir_ / "child.pid"));
  // Polled, because the child may need a moment to disappear after the kill.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !processRunning(child); }));
  // Latencies are in milliseconds, and the script was left running for the full 1500 ms.
  EXPECT_GE(stats_.GetMaxLatencyMap()["slow.sh"], 1500);
}

// Time-outs a server may send that no deadline can be ("never" among them): ten years at most,
// never a deadline that wrapped into the past, so a quick script finishes normally.
TEST_F(PluginRunTest, HostileScriptTimeoutsLetAQuickScriptFinish) {
  // Full seconds, so that the case with time-out 1 leaves the script a whole second, and the large
  // values meet the real unit.
  env_.timeoutSecond = 1s;
  const std::string sum = install("quick.sh", "echo '[]'");
  const int64_t kTenYears = base::kMaxSeconds;
  // Values above ten years are cut to kTenYears; 1 << 31 seconds, about 68 years, already is.
  // Without the cut, a large value could turn into a short one: 18,446,744,074 s counted as
  // nanoseconds in 64 bits wraps round to about 0.29 s.
  const struct Case {
    int64_t scriptTimeout;
    int64_t seconds;  // the time-out the run logs
  } cases[] = {
      {0, 30},
      {1, 1},
      {int64_t{1} << 31, kTenYears},
      {9'223'372'036, kTenYears},
      {9'999'999'999, kTenYears},
      {18'446'744'074, kTenYears},
      {int64_t{1} << 55, kTenYears},
      {std::numeric_limits<int64_t>::max(), kTenYears},
  };
  for (const Case& c : cases) {
    auto i = item("quick.sh", sum);
    i.set_scripttimeout(c.scriptTimeout);
    updates_.clear();
    const std::string log = run(i);
    // The newline ends the number, so ",timeout:1" cannot match a longer number that starts with
    // 1.
    EXPECT_NE(log.find(",timeout:" + std::to_string(c.seconds) + "\n"), std::string::npos)
        << c.scriptTimeout << log;
    EXPECT_EQ(log.find("timeout, killed"), std::string::npos) << c.scriptTimeout << log;
    ASSERT_EQ(updates_.size(), 1u) << c.scriptTimeout << log;
    EXPECT_EQ(updates_[0].back().Metric, "sys.host.plugin.timeout");
    EXPECT_EQ(updates_[0].back().Value, 1) << c.scriptTimeout;
  }
  EXPECT_EQ(failures("quick.sh"), 0);
}

// Threads of this process now.
size_t threads() {
  // The kernel shows one directory per thread under /proc/self/task.
  size_t n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) n += t.is_directory() ? 1 : 0;
  return n;
}

// While a script runs, no thread of the pool waits for it: a one-thread pool takes other work at
// once. The run reports as usual, and once it is over neither the pool nor the reaper keeps a
// thread.
TEST_F(PluginRunTest, ARunningScriptHoldsNoPoolThread) {
  // Taken before the pool exists, so the last check requires the pool's thread to be gone as well.
  const size_t before = threads();
  base::WorkPool pool("plugin-test", 1, 50ms);
  const std::string sum = install("slow.sh", "sleep 1; echo '[{\"Value\": 3}]'");
  // A promise cannot be copied, but a closure kept in a std::function must be. The shared pointer
  // makes that possible and keeps the promise alive until the last closure is gone.
  auto over = std::make_shared<std::promise<void>>();
  auto other = std::make_shared<std::promise<void>>();
  auto ended = over->get_future();
  pool.Submit([&, over] {
    // Returns while the script is still running; the callback reports the end of the run.
    PluginRunAsync(item("slow.sh", sum), env_, pool, [over] { over->set_value(); });
  });
  const auto submitted = std::chrono::steady_clock::now();
  // The only thread takes this job after the first one, so it can run only once PluginRunAsync has
  // returned.
  pool.Submit([other] { other->set_value(); });
  other->get_future().wait();
  // The script sleeps for 1 s. Had the pool's thread waited for it, the second job could not have
  // started within 700 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - submitted, 700ms);
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(updates_.size(), 1u);
    ASSERT_EQ(updates_[0].size(), 2u);
    EXPECT_EQ(updates_[0][0].Value, 3);
  }
  EXPECT_EQ(failures("slow.sh"), 0);
  EXPECT_GE(stats_.GetCurrentLatencyMap()["slow.sh"], 1000);
  // Idle threads end some time after the run, so the count is polled.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return threads() <= before; }));
}

// Plugins that wait for their next run hold no thread: 200 of them, with the agent's runner on a
// real pool, leave the process's threads as they were.
TEST_F(PluginRunTest, TwoHundredIdlePluginsHoldNoThread) {
  base::SimClock clock;
  base::ManualLoop loop(clock);
  base::WorkPool pool("plugin-test", 3, 50ms);
  // Taken with the pool already built, so a later difference comes from the plugins and not from
  // creating the pool.
  const size_t before = threads();
  {
    // Uses the loop and the pool, which are declared outside this block and so outlive it. The
    // block ends the set before the last thread count.
    PluginSet set(
        [&](const Item& i, base::Periodic::Done done) {
          PluginRunAsync(i, env_, pool, std::move(done));
        },
        loop, pool);
    ItemTable fresh;
    for (int k = 0; k < 200; ++k) {
      // The script names belong to no existing file and the key serves as a dummy checksum. That
      // does no harm, because no plugin becomes due in the simulated minute.
      const std::string key = "m" + std::to_string(k);
      fresh[key] = item("p" + std::to_string(k) + ".sh", key);
      fresh[key].set_frequency(7200);  // the first run comes an hour or more from now
    }
    set.AddNewPlugins(fresh);
    loop.RunDue();
    // Steps the simulated minute second by second, so that the loop gets to run whatever falls due
    // in between.
    for (int s = 0; s < 60; ++s) {
      clock.Advance(1s);
      loop.RunDue();
    }
    EXPECT_EQ(set.Plugins().size(), 200u);
    EXPECT_EQ(threads(), before);
    // A timer is still set: the plugins are waiting for their run and have not simply been
    // dropped.
    EXPECT_TRUE(loop.Next().has_value());
  }
  EXPECT_EQ(threads(), before);
  EXPECT_EQ(stats_.GetCurrentLatencyMap().size(), 0u);  // none ran
}

TEST_F(PluginRunTest, OutputPastTheBoundIsAFailedRun) {
  // 64 x 1024 = 65536, the number in the log line. The script prints without end, so the text of
  // that line also tells this bound from the time-out.
  env_.maxOutput = 64 * 1024;
  const std::string sum = install("flood.sh", "yes '[]'");
  const std::string log = run(item("flood.sh", sum));
  EXPECT_NE(log.find("output over 65536 bytes, killed"), std::string::npos) << log;
  EXPECT_EQ(failures("flood.sh"), 1);
  // No health sample either: among failed runs, the time-out is the case that sends one.
  EXPECT_TRUE(updates_.empty());
}

TEST_F(PluginRunTest, MissingOrChangedScriptsAreFetchedAndVerifiedFirst) {
  const std::string content = "#!/bin/sh\necho '[]'\n";
  const std::string sum = md5Of(content);
  server_.Put("fresh.sh", content);
  std::string log = run(item("fresh.sh", sum));
  EXPECT_NE(log.find("not exists,download it success"), std::string::npos) << log;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "fresh.sh"), content);
  // The server supplies only the content; the run itself gives the downloaded file its mode.
  EXPECT_EQ(fs::status(dir_ / "fresh.sh").permissions(), fs::perms(0755));
  ASSERT_EQ(updates_.size(), 1u);  // and it ran

  // A changed file on disk is replaced by the served one.
  std::ofstream(dir_ / "fresh.sh") << "#!/bin/sh\necho tampered\n";
  log = run(item("fresh.sh", sum));
  EXPECT_NE(log.find("md5sum error,download it success"), std::string::npos) << log;
  EXPECT_EQ(testsupport::ReadFile(dir_ / "fresh.sh"), content);
  EXPECT_EQ(failures("fresh.sh"), 0);
  // One request for the missing file and one for the changed file.
  EXPECT_EQ(server_.Requests(), 2);
}

TEST_F(PluginRunTest, ADownloadWithOtherContentIsNeverExecutedNorKept) {
  const std::string marker = (dir_ / "ran").string();
  server_.Put("evil.sh", "#!/bin/sh\ntouch " + marker + "\n");
  // The checksum of other content than the server has under this name, so the download can never
  // match.
  const std::string expected = md5Of("#!/bin/sh\necho '[]'\n");
  // First with no file in place, then with an old one whose checksum is wrong too. The second pass
  // shows that a rejected download leaves the old file as it was, and that the old file is not run
  // in its stead.
  for (bool presentBefore : {false, true}) {
    if (presentBefore) std::ofstream(dir_ / "evil.sh") << "#!/bin/sh\necho old\n";
    const std::string log = run(item("evil.sh", expected));
    EXPECT_NE(log.find("has md5sum"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(marker));
    if (presentBefore) {
      EXPECT_EQ(testsupport::ReadFile(dir_ / "evil.sh"), "#!/bin/sh\necho old\n");
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "evil.sh"));
    }
  }
  EXPECT_EQ(failures("evil.sh"), 2);
  // No temporary file is left either.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // Downloads that were given up must leave nothing with this mark in its name.
    EXPECT_EQ(e.path().filename().string().find(".download"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(updates_.empty());

  // Not served at all: a failed run too.
  const std::string log = run(item("absent.sh", expected));
  EXPECT_NE(log.find("download script failed, StatusCode:404"), std::string::npos) << log;
  EXPECT_EQ(failures("absent.sh"), 1);
}

TEST_F(PluginRunTest, ADownloadThatTricklesOrFloodsIsAFailedRunWithinItsDeadline) {
  auto& srv = server_.server();
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  // One byte every 20 ms and no stated length: the connection is never idle for long and the body
  // never ends, so only a limit on the whole download stops it.
  srv.Handle("/trickle.sh", [&](testsupport::HttpExchange& x) {
    if (!x.Send(head + "\r\n#!/bin/sh\n")) return;
    while (x.Pause(20ms) && x.Send("#")) {
    }
  });
  // Also without a length, so the bound has to be applied to the bytes as they arrive: 256 pieces
  // of 64 KiB make exactly 16777216, and the next one passes it.
  srv.Handle("/flood.sh", [&](testsupport::HttpExchange& x) {
    const std::string piece(64 * 1024, '#');
    if (!x.Send(head + "\r\n")) return;
    while (x.Send(piece)) {
    }
  });
  // States a body of 1 GiB but sends none of it. The expected error is the size and not the 5 s
  // deadline, so the stated length alone must end the download.
  srv.Handle("/huge.sh", [&](testsupport::HttpExchange& x) {
    x.Send(head + "Content-Length: 1073741824\r\n\r\n");
    x.Pause(30s);
  });
  const struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    std::string error;
  } cases[] = {
      {"trickle.sh", 300ms, "timed out after 300 ms"},
      {"flood.sh", 5s, "answer body over 16777216 bytes"},
      {"huge.sh", 5s, "answer body over 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.downloadTimeout = c.deadline;
    const auto start = std::chrono::steady_clock::now();
    const std::string log = run(item(c.name, md5Of("#!/bin/sh\n")));
    // The 3 s are slack for a busy machine; the server's own 30 s pause would still exceed the
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.deadline + 3s);
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    EXPECT_EQ(failures(c.name), 1);
    EXPECT_FALSE(fs::exists(dir_ / c.name));
  }
  EXPECT_TRUE(updates_.empty());
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".download"), std::string::npos) << e.path();
  }
}

// Whatever is put under the script's name after its check (another file renamed over it, or a
// link), the file that was checked is what runs.
TEST_F(PluginRunTest, WhatRunsIsTheFileThatWasChecked) {
  // Both scripts print a valid list, so a normal run says nothing about which one ran; the marker
  // files do.
  const std::string good = "#!/bin/sh\ntouch " + (dir_ / "good").string() + "\necho '[]'\n";
  const std::string evil = "#!/bin/sh\ntouch " + (dir_ / "evil").string() + "\necho '[]'\n";
  std::ofstream(dir_ / "evil.src") << evil;
  // Executable, so that it would run and leave its marker if the script were opened by name again
  // after the check.
  fs::permissions(dir_ / "evil.src", fs::perms(0755));
  server_.Put("fetched.sh", good);
  const struct {
    const char* name;
    bool installed;  // false: downloaded by the run
    bool link;       // the replacement is a link to the other file, not a copy of it
  } cases[] = {
      {"present.sh", true, false}, {"linked.sh", true, true}, {"fetched.sh", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three cases share the marker files, so those of the case before must go first.
    fs::remove(dir_ / "good");
    fs::remove(dir_ / "evil");
    if (c.installed) {
      std::ofstream(dir_ / c.name) << good;
      fs::permissions(dir_ / c.name, fs::perms(0755));
    }
    // Called with the script's path between the check and the start, the moment at which a swap
    // would matter.
    env_.checked = [&](const std::string& script) {
      const fs::path next = dir_ / "next";
      if (c.link) {
        fs::create_symlink(dir_ / "evil.src", next);
      } else {
        fs::copy_file(dir_ / "evil.src", next);
      }
      // A rename swaps the directory entry and leaves the checked file's content alone. Writing to
      // the script's path instead would change that very file and test something else. A link is
      // moved as a link.
      fs::rename(next, script);
    };
    updates_.clear();
    const std::string log = run(item(c.name, md5Of(good)));
    EXPECT_TRUE(fs::exists(dir_ / "good")) << log;
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_EQ(updates_.size(), 1u);
    EXPECT_EQ(failures(c.name), 0);
  }
}

TEST_F(PluginRunTest, ALinkUnderTheScriptsNameIsNotFollowed) {
  const std::string body = "#!/bin/sh\ntouch " + (dir_ / "ran").string() + "\necho '[]'\n";
  std::ofstream(dir_ / "target.sh") << body;
  fs::permissions(dir_ / "target.sh", fs::perms(0755));
  fs::create_symlink(dir_ / "target.sh", dir_ / "link.sh");
  // The target is executable and has the right checksum, so the link is the only reason left to
  // refuse it. The error text is that of ELOOP, which open gives for a link it was told not to
  // follow.
  const std::string log = run(item("link.sh", md5Of(body)));
  EXPECT_NE(log.find("[plugins][checkScript] open script link.sh failed: open " +
                     (dir_ / "link.sh").string() + ": Too many levels of symbolic links"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  EXPECT_EQ(failures("link.sh"), 1);
  // The link is not treated as a missing script either: nothing is fetched to replace it.
  EXPECT_EQ(server_.Requests(), 0);
}

// A plugin directory is created readable by all and writable by root only; one that its group or
// others may write to gets no download and runs nothing.
TEST_F(PluginRunTest, APluginDirectoryOthersMayWriteToIsRefused) {
  // Two missing levels, to show that the parent directory gets the same mode as the plugin
  // directory.
  const fs::path plugins = dir_ / "new" / "plugins";
  config::Update([&](config::GlobalConfig& c) { c.Plugin.Dir = plugins.string(); });
  const std::string body = "#!/bin/sh\ntouch " + (dir_ / "ran").string() + "\necho '[]'\n";
  server_.Put("a.sh", body);
  server_.Put("b.sh", body);
  // This run creates the directories, fetches a.sh and runs it, which leaves a verified script in
  // place for the refusals below.
  run(item("a.sh", md5Of(body)));
  EXPECT_TRUE(fs::exists(dir_ / "ran"));
  EXPECT_EQ(fs::status(dir_ / "new").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(plugins).permissions(), fs::perms(0755));

  fs::remove(dir_ / "ran");
  fs::permissions(plugins, fs::perms(0775));
  for (const char* name : {"a.sh", "b.sh"}) {  // present, and to be downloaded
    const std::string log = run(item(name, md5Of(body)));
    EXPECT_NE(log.find("[plugins][PluginRun] refused plugin dir: " + plugins.string() + "/" +
                       " is writable by group or others (mode 0775)"),
              std::string::npos)
        << log;
    // The refusal is logged below the ERROR level, although it counts as a failed run.
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
    EXPECT_EQ(failures(name), 1);
  }
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
  // The one request is the first download of a.sh; b.sh was never asked for.
  EXPECT_EQ(server_.Requests(), 1);
}

TEST_F(PluginRunTest, ListsOfDifferentLengthEndTheRunBeforeAnyDownload) {
  // Two names but one checksum.
  const std::string log = run(item("run.sh,common", md5Of("x")));
  EXPECT_NE(log.find("[plugins][PluginRun] number of scripts is not equal number of md5sum"),
            std::string::npos)
      << log;
  // Counted under the whole unsplit text, since no single script can be blamed.
  EXPECT_EQ(failures("run.sh,common"), 1);
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(PluginRunTest, NamesThatCouldReachAnotherPathAreRefused) {
  // The plugin directory sits inside a watched parent: nothing may appear beside it.
  const fs::path parent = dir_ / "parent";
  const fs::path plugins = parent / "plugins";
  fs::create_directories(plugins);
  config::Update([&](config::GlobalConfig& c) { c.Plugin.Dir = plugins.string(); });
  const std::string marker = (dir_ / "ran").string();
  const std::string payload = "#!/bin/sh\ntouch " + marker + "\n";
  const std::string sum = md5Of(payload);
  for (const std::string name : {"../escape.sh", "/tmp/abs.sh", "sub/x.sh", "..", ""}) {
    // The server has the script under each of these names, so the absence of requests comes from
    // the refusal and not from a script that could not be found.
    server_.Put(name, payload);
    const std::string log = run(item(name, sum));
    EXPECT_NE(log.find("[plugins][PluginRun] refused script name:\"" + name + "\""),
              std::string::npos)
        << log;
    EXPECT_EQ(failures(name), 1) << name;
  }
  EXPECT_EQ(server_.Requests(), 0);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(plugins));
  // The only entry is the plugin directory itself; "../escape.sh" would have landed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists("/tmp/abs.sh"));
}

TEST_F(PluginRunTest, APluginDirectoryThatCannotBeCreatedFailsTheRun) {
  // A regular file where a directory is needed makes the creation fail even for root, whom missing
  // permissions would not stop.
  std::ofstream(dir_ / "file");
  config::Update([&](config::GlobalConfig& c) { c.Plugin.Dir = (dir_ / "file" / "sub").string(); });
  const std::string log = run(item("x.sh", md5Of("x")));
  EXPECT_NE(log.find("[plugins][PluginRun] check or create plugin dir failed:"), std::string::npos)
      << log;
  EXPECT_EQ(failures("x.sh"), 1);
}

}  // namespace
}  // namespace agent::plugins
