// The event engine on the agent's loop: alarms and deferred work on a stepped loop, and real
// calls (one answered, one past its deadline) with the engine installed for the whole process,
// which then has none of the library's own engine threads.
#include "grpc/loop_engine.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/asio_loop.h"
#include "base/clock.h"
#include "base/loop.h"
#include "fake_upstream.h"
#include "grpc/conn_cache.h"

namespace agent::grpc {
namespace {

using namespace std::chrono_literals;
using grpc_event_engine::experimental::EventEngine;

// Counts its runs in a plain int, which suffices because the tests using it step the loop on their
// own thread. The engine is handed a raw pointer, so a Count has to outlive the alarm it is
// scheduled with.
class Count final : public EventEngine::Closure {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

TEST(LoopEngine, AlarmsRunAtTheirTimeOnTheLoopAndCancelOnlyBeforeThat) {
  base::SimClock sim;
  base::ManualLoop loop(sim);
  LoopEngine engine(loop);
  Count now, early, late, cancelled;
  int invocable = 0;

  engine.Run(&now);
  engine.Run([&] { ++invocable; });
  EXPECT_EQ(now.runs, 0) << "Run defers to the loop";
  loop.RunDue();
  EXPECT_EQ(now.runs, 1);
  EXPECT_EQ(invocable, 1);

  auto e = engine.RunAfter(1s, &early);
  auto l = engine.RunAfter(5s, &late);
  auto c = engine.RunAfter(2s, &cancelled);
  // The invocable form owns its closure: a cancelled one is destroyed with the alarm.
  auto owned = std::make_shared<int>(0);
  // After the move below, the closure's capture is the only owner, so the weak pointer expires
  // exactly when the closure is destroyed.
  std::weak_ptr<int> watch = owned;
  auto ci = engine.RunAfter(3s, [held = std::move(owned)] { ++*held; });
  // The four are the alarms at 1s, 5s, 2s and 3s; the two immediate runs are already done.
  EXPECT_EQ(engine.Pending(), 4u);

  EXPECT_TRUE(engine.Cancel(c));
  EXPECT_TRUE(engine.Cancel(ci));
  EXPECT_FALSE(engine.Cancel(c)) << "a second cancel finds nothing";
  loop.RunDue();
  EXPECT_TRUE(watch.expired());

  // Simulated time stands still between calls, so the edge is exact: 999ms is short of the 1s
  // alarm, and 1ms more reaches it.
  sim.Advance(999ms);
  loop.RunDue();
  EXPECT_EQ(early.runs, 0) << "not before its time";
  sim.Advance(1ms);
  loop.RunDue();
  EXPECT_EQ(early.runs, 1);
  EXPECT_FALSE(engine.Cancel(e)) << "an alarm that ran cannot be cancelled";

  // Simulated time is now 11s, past the cancelled 2s alarm too, so its zero count shows that the
  // cancel held.
  sim.Advance(10s);
  loop.RunDue();
  EXPECT_EQ(late.runs, 1);
  EXPECT_EQ(cancelled.runs, 0);
  EXPECT_FALSE(engine.Cancel(l));
  EXPECT_EQ(engine.Pending(), 0u);
  // A negative delay is due now.
  Count past;
  engine.RunAfter(-1s, &past);
  loop.RunDue();
  EXPECT_EQ(past.runs, 1);
}

TEST(LoopEngine, AlarmsOfAnEngineThatWentNeverRun) {
  base::SimClock sim;
  base::ManualLoop loop(sim);
  Count a;
  {
    // The inner scope ends the engine while its alarm is pending; the loop and the counter outlive
    // it, so a late run would be counted.
    LoopEngine engine(loop);
    engine.RunAfter(1s, &a);
  }
  sim.Advance(2s);
  loop.RunDue();
  EXPECT_EQ(a.runs, 0);
}

TEST(LoopEngine, NameLookupsFailOnTheLoop) {
  base::SimClock sim;
  base::ManualLoop loop(sim);
  LoopEngine engine(loop);
  absl::Status lookup;
  auto dns = engine.GetDNSResolver({});
  ASSERT_NE(dns, nullptr);
  // The status starts as OK, so the error code expected below also proves that the callback ran.
  dns->LookupHostname([&](auto r) { lookup = r.status(); }, "localhost", "80", 1s);
  loop.RunDue();
  EXPECT_EQ(lookup.code(), absl::StatusCode::kUnimplemented);
}

std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // A thread may exit between the listing and this read; its name is then skipped.
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(d);
  return names;
}

::grpc::Status Call(const std::shared_ptr<::grpc::Channel>& ch, std::chrono::milliseconds limit) {
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  ::tolvik3::TransferRequest req;
  req.add_metricvalues()->set_metric("m");
  ::tolvik3::TransferResponse resp;
  return ::tolvik3::Transfer::Stub(ch).Update(&ctx, req, &resp);
}

TEST(LoopEngine, RealCallsRunWithTheEngineInstalledAndNoEngineThreadsOfTheLibrary) {
  boost::asio::io_context io(1);
  base::AsioLoop loop(io);
  // Keeps run() from returning while the loop has nothing to do, as before the first call.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  UseLoopEngine(loop);
  {
    // The server and channel live in this scope so that they are gone before the engine is reset
    // and the loop stopped.
    testing::FakeUpstream up;
    auto ch = Dial(up.addr(), false);
    ASSERT_TRUE(ch.ok()) << ch.error();
    EXPECT_TRUE(Call(*ch, 10s).ok());
    up.SetDelay(2s);
    auto late = Call(*ch, 200ms);
    EXPECT_EQ(late.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << late.error_message();
    up.SetDelay(0ms);
    EXPECT_TRUE(Call(*ch, 10s).ok());

    // Read while server and channel still exist. Linux cuts thread names to 15 characters, and
    // both names sought fit whole.
    auto names = ThreadNames();
    EXPECT_EQ(names.count("event_engine"), 0u);
    EXPECT_EQ(names.count("timer_manager"), 0u);
  }
  grpc_event_engine::experimental::EventEngineFactoryReset();
  guard.reset();
  io.stop();
  // The thread must be joined before io, which it uses, is destroyed.
  runner.join();
}

}  // namespace
}  // namespace agent::grpc
