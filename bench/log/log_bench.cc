// Framework logger cost: the caller's time per line and lines written per second, beside a plain
// buffered append (format the same line, fwrite to a FILE*) in the same run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "log/line.h"
#include "log/log.h"
#include "log/rotate.h"

namespace agent::log {
namespace {

constexpr int kBlock = 10000;  // lines per iteration of the throughput benchmarks
constexpr int64_t kSize = 50 << 20;
const std::string kMessage = "[cron][collect] group cpu took 12 ms, 37 samples, queue 120/2000";

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "logbench.XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Keeps the disk use bounded: removes the files once they pass 256 MiB (loggers recreate theirs).
void trim(const std::string& dir) {
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) total += e.file_size();
  if (total < (256u << 20)) return;
  for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
}

// Plain append: the same header formatting, then fwrite into a buffered FILE*.
void plainLine(std::FILE* f, std::string& buf) {
  buf.clear();
  AppendLine(buf, base::SystemClock().Now(), 4, kMessage);
  std::fwrite(buf.data(), 1, buf.size(), f);
}

void BM_PlainAppendPerLine(benchmark::State& state) {
  const std::string dir = tempDir();
  std::FILE* f = std::fopen((dir + "/plain.log").c_str(), "a");
  std::string buf;
  for (auto _ : state) plainLine(f, buf);
  std::fclose(f);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainAppendThroughput(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string path = dir + "/plain.log";
  std::FILE* f = std::fopen(path.c_str(), "a");
  std::string buf;
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) plainLine(f, buf);
    std::fflush(f);
    state.PauseTiming();
    if (std::filesystem::file_size(path) > (256u << 20)) {
      if (::ftruncate(fileno(f), 0) != 0) state.SkipWithError("truncate");
    }
    state.ResumeTiming();
  }
  std::fclose(f);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kBlock);
}

// The printf form of the plain append, the baseline for the entry points below.
void BM_PlainPrintfPerLine(benchmark::State& state) {
  const std::string dir = tempDir();
  std::FILE* f = std::fopen((dir + "/plain.log").c_str(), "a");
  std::string buf;
  char msg[512];
  for (auto _ : state) {
    std::snprintf(msg, sizeof msg, "[cron][collect] group %s took %d ms, %d samples, queue %d/%d",
                  "cpu", 12, 37, 120, 2000);
    buf.clear();
    AppendLine(buf, base::SystemClock().Now(), 4, msg);
    std::fwrite(buf.data(), 1, buf.size(), f);
  }
  std::fclose(f);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}

// Arg 0: one presence check per batch; arg 1: one per line.
std::unique_ptr<RotateLogger> openRotate(const std::string& dir, benchmark::State& state) {
  auto r = NewRotateLogger(dir, "agent", ".log", kSize, base::SystemClock(),
                           {.checkEachLine = state.range(0) == 1});
  if (!r.ok()) {
    state.SkipWithError(r.error().c_str());
    return nullptr;
  }
  return std::move(r).value();
}

void BM_RotatePerLine(benchmark::State& state) {
  const std::string dir = tempDir();
  auto r = openRotate(dir, state);
  if (!r) return;
  int n = 0;
  for (auto _ : state) {
    r->Write(4, kMessage);
    if (++n == kBlock) {  // keep the files bounded outside the timing
      n = 0;
      state.PauseTiming();
      r->Flush();
      trim(dir);
      state.ResumeTiming();
    }
  }
  r->Close();
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}

void BM_RotateThroughput(benchmark::State& state) {
  const std::string dir = tempDir();
  auto r = openRotate(dir, state);
  if (!r) return;
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i) r->Write(4, kMessage);
    r->Flush();
    state.PauseTiming();
    trim(dir);
    state.ResumeTiming();
  }
  r->Close();
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kBlock);
}

// Through the process entry point with printf formatting, as the agent's code calls it.
void BM_ERRORFPerLine(benchmark::State& state) {
  static const std::string dir = tempDir();
  if (state.thread_index() == 0) InitLogger(dir, "agent", ".log", 50, "INFO");
  int n = 0;
  for (auto _ : state) {
    ERRORF("[cron][collect] group %s took %d ms, %d samples, queue %d/%d", "cpu", 12, 37, 120,
           2000);
    if (++n == kBlock && state.thread_index() == 0) {
      n = 0;
      state.PauseTiming();
      Flush();
      trim(dir);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A DEBUG line below the level: the cost of asking.
void BM_DEBUGFDropped(benchmark::State& state) {
  static const std::string dir = tempDir();
  InitLogger(dir, "agent", ".log", 50, "INFO");
  for (auto _ : state) DEBUGF("[cron][collect] group %s", "cpu");
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time throughout: the writer works on another thread.
// What one presence check costs here: a file-status call by name, or on the open descriptor.
void BM_StatByName(benchmark::State& state) {
  const std::string dir = tempDir();
  const std::string path = dir + "/agent202401020.log";
  std::fclose(std::fopen(path.c_str(), "a"));
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
  std::filesystem::remove_all(dir);
}

void BM_StatOpenDescriptor(benchmark::State& state) {
  const std::string dir = tempDir();
  std::FILE* f = std::fopen((dir + "/agent202401020.log").c_str(), "a");
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::fstat(fileno(f), &st));
  std::fclose(f);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_StatByName)->UseRealTime();
BENCHMARK(BM_StatOpenDescriptor)->UseRealTime();
BENCHMARK(BM_PlainAppendPerLine)->UseRealTime();
BENCHMARK(BM_RotatePerLine)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_PlainAppendThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RotateThroughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPrintfPerLine)->UseRealTime();
BENCHMARK(BM_ERRORFPerLine)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_DEBUGFDropped)->UseRealTime();

}  // namespace
}  // namespace agent::log

BENCHMARK_MAIN();
