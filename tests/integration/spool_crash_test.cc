// Crash safety of the spool with real processes on loopback: the agent, spooling its one-second
// groups while the upstream fails, is killed with SIGKILL at random moments and restarted on the
// same directories. After every kill each spool file has only grown at its end, every complete
// line decodes, and at most one line (the one being written) was cut. Then the upstream
// recovers, the agent starts once more, and every sample ever seen in a spool file must arrive.
//
// SPOOL_CRASH_KILLS sets the number of kills (12 when unset) and SPOOL_CRASH_SEED the seed of
// the kill moments (printed, so a run can be repeated); bench/spool_crash/run runs it long.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "agent_run.h"
#include "message/metric_value_json.h"
#include "spool_audit.h"
#include "support/files.h"
#include "support/wait.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testsupport::AgentRun;
using agent::testsupport::ReadFile;
using agent::testsupport::SpoolAudit;

constexpr int kDefaultKills = 12;
// How long each agent runs before its kill: its first batch reaches the spool some 3 s after
// the start (start-up, the first passes, three failed attempts), so most runs spool a few
// batches and the kill lands anywhere among start-up, collection and spooling.
constexpr int kMinRunMs = 2500, kMaxRunMs = 6500;

unsigned long envNumber(const char* name, unsigned long otherwise) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return otherwise;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return *end == '\0' ? n : otherwise;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(SpoolCrash, KilledWhileSpoolingLosesAtMostTheLineBeingWritten) {
  const auto began = std::chrono::steady_clock::now();
  const unsigned long kills = envNumber("SPOOL_CRASH_KILLS", kDefaultKills);
  const unsigned long seed = envNumber("SPOOL_CRASH_SEED", std::random_device{}());
  std::printf("[spool-crash] seed %lu, %lu kills, runs of %d to %d ms\n", seed, kills, kMinRunMs,
              kMaxRunMs);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> runMs(kMinRunMs, kMaxRunMs);

  AgentRun run("spool_crash");
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why)) << why;
  ASSERT_TRUE(run.SetFail(true));
  agent::testsupport::RunConfig rc;
  rc.cpu = rc.mem = rc.load = rc.net = 1;
  rc.splitTime = 5;
  // Random delivery pauses in units of 20 ms instead of seconds: batches reach the spool within
  // a second of their pass, and the resend after recovery takes seconds.
  const std::vector<std::string> env = {"AGENT_DELIVERY_PAUSE_UNIT_MS=20"};
  const fs::path spool = run.dir() / "spool";

  SpoolAudit audit;
  size_t emptyLines = 0, runsWithoutSpool = 0;
  // Seconds between the newest pass a run spooled and its kill: passes still in memory.
  double inMemorySeconds = 0;
  for (unsigned long k = 1; k <= kills; ++k) {
    ASSERT_TRUE(run.StartAgent(rc, env));
    const int ms = runMs(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ASSERT_FALSE(run.agent().Ended()) << "the agent ended by itself before kill " << k << "\n"
                                      << ReadFile(run.agent().err());
    run.agent().Kill();
    const int64_t killedAt = agent::testsupport::NowUnix();

    const SpoolAudit::Pass pass = audit.Read(spool);
    for (const auto& fault : pass.faults) ADD_FAILURE() << "after kill " << k << ": " << fault;
    EXPECT_LE(pass.newTorn, 1u) << "kill " << k << " cut more than the line being written";
    emptyLines += pass.newEmpty;
    if (pass.newestStamp > 0) {
      inMemorySeconds += static_cast<double>(killedAt - pass.newestStamp);
    } else {
      ++runsWithoutSpool;
    }
    std::printf("[spool-crash] kill %lu after %d ms: %zu files, +%zu lines, +%zu cut\n", k, ms,
                pass.files, pass.newLines, pass.newTorn);
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_FALSE(audit.Samples().empty()) << "nothing was spooled: the test proves nothing";
  const double killPhase = secondsSince(began);

  // Recovery: nothing runs, so the request log from here on holds only what the agent delivers
  // once the upstream accepts again.
  const size_t recoverFrom = run.Requests().size();
  ASSERT_TRUE(run.SetFail(false));
  ASSERT_TRUE(run.StartAgent(rc, env));
  const auto spoolEmpty = [&] {
    if (!fs::exists(spool)) return true;
    return fs::directory_iterator(spool) == fs::directory_iterator();
  };
  // The bound only keeps a broken run from hanging; every file waits out its split time and up
  // to a second and a half of pauses.
  ASSERT_TRUE(agent::testsupport::WaitUntil(spoolEmpty, 300s, 100ms))
      << "spool files left: " << std::distance(fs::directory_iterator(spool), {});
  run.agent().Stop();

  std::map<std::string, size_t> arrived;
  for (const auto& v : run.Updates(recoverFrom)) {
    std::string line;
    ASSERT_TRUE(agent::message::AppendMetricValueJson(line, v).ok());
    ++arrived[line];
  }
  size_t missing = 0, twice = 0;
  for (const auto& line : audit.Samples()) {
    auto it = arrived.find(line);
    if (it == arrived.end()) {
      if (++missing <= 20) ADD_FAILURE() << "spooled but never delivered: " << line;
      continue;
    }
    twice += it->second - 1;
  }
  EXPECT_EQ(missing, 0u);

  // Samples per second of passes, from the distinct spooled samples' own times.
  std::set<int64_t> seconds;
  for (const auto& line : audit.Samples()) {
    seconds.insert(agent::message::MetricValueFromJson(line).value().Timestamp);
  }
  const double perSecond = static_cast<double>(audit.Samples().size()) / seconds.size();
  std::printf(
      "[spool-crash] seed %lu: %lu kills in %.1f s; %zu lines spooled (%zu distinct samples, "
      "%zu empty lines), %zu cut lines; after recovery %zu of them arrived, %zu missing, %zu "
      "extra copies; in memory at the kills (not the spool's): about %.0f samples (%.0f s of "
      "passes at %.0f samples/s), plus %zu runs killed before their first spooled batch; "
      "total %.1f s\n",
      seed, kills, killPhase, audit.Lines(), audit.Samples().size(), emptyLines, audit.Torn(),
      audit.Samples().size() - missing, missing, twice, perSecond * inMemorySeconds,
      inMemorySeconds, perSecond, runsWithoutSpool, secondsSince(began));
}

}  // namespace
