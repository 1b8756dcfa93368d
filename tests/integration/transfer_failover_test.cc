// Following the transfer service as it moves: a second instance registers, the one in use is
// slow (a batch is in flight) and then deregisters and stops; the batch and those after it reach
// the other instance within seconds, three runs in a row.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_run.h"
#include "support/files.h"

namespace {

using namespace std::chrono_literals;
using agent::testsupport::AgentRun;
using agent::testsupport::ReadFile;
using agent::testsupport::RunConfig;
using agent::testsupport::WaitLong;
using Steady = std::chrono::steady_clock;

class TransferFailover : public ::testing::Test {};

TEST_F(TransferFailover, ABatchInFlightWhenItsInstanceLeavesReachesTheOther) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    AgentRun run("transfer_failover");
    std::string why;
    ASSERT_TRUE(run.StartUpstream(&why)) << why;
    RunConfig rc;
    rc.cpu = 1;
    ASSERT_TRUE(run.StartAgent(rc));
    ASSERT_TRUE(WaitLong([&] { return !run.Updates().empty(); }));
    ASSERT_TRUE(run.StartSpareUpstream(&why)) << why;
    std::this_thread::sleep_for(2s);  // the agent's name list now holds both

    // The instance in use answers slowly: a batch is under way when it leaves.
    ASSERT_TRUE(run.SetBehaviour("delay_ms=4000"));
    std::this_thread::sleep_for(1500ms);
    // Batches may have gone to the new instance already (an instance is picked at random when
    // a connection is dialled): what counts is the next one after the old instance left.
    const size_t before = run.SpareUpdates().size();
    const auto left = Steady::now();
    run.StopUpstream();
    ASSERT_TRUE(WaitLong([&] { return run.SpareUpdates().size() > before; }))
        << ReadFile(run.dir() / "log" / "fatal.log");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - left);
    EXPECT_LE(took, 6s) << took.count() << " ms";
    RecordProperty("round" + std::to_string(round) + "_ms", std::to_string(took.count()));
  }
}

}  // namespace
