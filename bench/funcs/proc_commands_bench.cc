// The readers of /proc and of the spool directory beside the commands they replaced, on the live
// host: the top pass, the watched-name selection, the updater lookup and the spool size. The
// benchmark's CPU time is the agent's own; "children_cpu_ms" is what the commands themselves
// burnt per pass (getrusage of the collected children).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "funcs/process_cpu.h"
#include "scratch.h"
#include "sys/command.h"
#include "sys/dir_size.h"
#include "sys/top.h"

namespace agent::funcs {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// CPU milliseconds of the children collected so far.
double childrenCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Runs the passes of state, counting the CPU the children they start burn.
template <typename F>
void passes(benchmark::State& state, F&& pass) {
  const double before = childrenCpuMs();
  for (auto _ : state) pass();
  state.counters["children_cpu_ms"] =
      benchmark::Counter(childrenCpuMs() - before, benchmark::Counter::kAvgIterations);
}

// The log, and a spool of 200 files of 64 KiB in a directory of its own.
const fs::path& scratch() {
  static const fs::path& dir = []() -> const fs::path& {
    const fs::path& p = bench::ScratchDir("proc_commands_bench");
    fs::create_directories(p / "spool");
    for (int i = 0; i < 200; ++i) {
      std::ofstream(p / "spool" / std::to_string(1'700'000'000 + i * 60))
          << std::string(64 << 10, 'x');
    }
    return p;
  }();
  return dir;
}

void BM_Top_Native(benchmark::State& state) {
  scratch();
  const sys::ProcReader reader;
  sys::TopReading last;
  (void)sys::Top(last, reader, base::SystemClock());  // the first pass's two readings
  passes(state, [&] { benchmark::DoNotOptimize(sys::Top(last, reader, base::SystemClock())); });
}
// The listing, then a descriptor count for each of five rows, as a pass ran them.
void BM_Top_Commands(benchmark::State& state) {
  scratch();
  const std::string fds = "ls -f /proc/" + std::to_string(::getpid()) + "/fd/|wc -l";
  passes(state, [&] {
    benchmark::DoNotOptimize(sys::RunShell("top -bn1|head -20", seconds(5)));
    for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(sys::RunShell(fds, seconds(5)));
  });
}

const std::vector<std::string> kNames = {"nginx", "mysqld", "java", "python", "sshd"};

void BM_WatchedSelection_Native(benchmark::State& state) {
  scratch();
  const sys::ProcReader reader;
  passes(state, [&] { benchmark::DoNotOptimize(SelectProcesses(reader, kNames)); });
}
void BM_WatchedSelection_PsAux(benchmark::State& state) {
  scratch();
  passes(state, [&] { benchmark::DoNotOptimize(sys::getCmdOutBytes("ps aux")); });
}

void BM_UpdaterLookup_Native(benchmark::State& state) {
  scratch();
  passes(state, [&] { benchmark::DoNotOptimize(sys::getPid()); });
}
void BM_UpdaterLookup_Pgrep(benchmark::State& state) {
  scratch();
  passes(state, [&] {
    auto child = sys::StartChild({"pgrep", "-f", sys::kUpdaterPattern});
    if (child.ok()) benchmark::DoNotOptimize(sys::CmdRunWithTimeout(child.value(), seconds(3), 0));
  });
}

void BM_SpoolSize_Native(benchmark::State& state) {
  const std::string spool = (scratch() / "spool").string();
  passes(state, [&] { benchmark::DoNotOptimize(sys::ApparentSize(spool)); });
}
void BM_SpoolSize_Du(benchmark::State& state) {
  const std::string cmd =
      "du -b '" + (scratch() / "spool").string() + "' | awk '{print int($1/1024/1024)}'";
  passes(state, [&] { benchmark::DoNotOptimize(sys::getCmdOutBytes(cmd)); });
}

BENCHMARK(BM_Top_Native)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Top_Commands)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_WatchedSelection_Native)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchedSelection_PsAux)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_UpdaterLookup_Native)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdaterLookup_Pgrep)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SpoolSize_Native)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpoolSize_Du)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace agent::funcs

BENCHMARK_MAIN();
