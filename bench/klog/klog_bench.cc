// The kernel-log watcher's cost: lines per second through each source (the tailer and the
// syslog parser; the record source and its parser) and a list of 20 rules, beside a plain
// std::getline read of the same file in the same run; and how much the resident set grows while
// a burst of 100,000 lines or records appended at once is handled.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/asio_loop.h"
#include "file/tailer.h"
#include "klog/file_source.h"
#include "klog/kmsg_source.h"
#include "klog/watcher.h"
#include "log/log.h"

namespace agent::klog {
namespace {

namespace fs = std::filesystem;

constexpr int kLines = 200'000;
constexpr int kBurst = 100'000;

const char* const kRules[20] = {
    "Out of memory",
    "oom-killer",
    "EXT4-fs error",
    "I/O error",
    "hung_task",
    "soft lockup",
    "hard LOCKUP",
    "Call Trace",
    "BUG: unable to handle",
    "segfault at",
    "nfs: server .* not responding",
    "Machine Check|MCE",
    "EDAC .* error",
    "NETDEV WATCHDOG",
    "blocked for more than \\d+ seconds",
    "Kernel panic",
    "XFS .* Corruption",
    "page allocation failure",
    "(?i)link is down",
    "Memory cgroup out of memory",
};

// A temporary directory for the run, with the log kept out of the working directory.
struct Workspace {
  Workspace() {
    char tmpl[] = "/tmp/klog_bench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    log::InitLogger((dir / "log").string(), "agent", ".log", 0, "INFO");
  }
  ~Workspace() {
    log::Flush();
    fs::remove_all(dir);
  }
  fs::path dir;
};
Workspace& workspace() {
  static Workspace* w = new Workspace();
  return *w;
}

// A mix as a busy host writes it: mostly other programs, some kernel lines, few that match.
std::string syslogLine(int i, int64_t t) {
  const std::time_t tt = t;
  std::tm local{};
  ::localtime_r(&tt, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string line = std::string(stamp) + " web-frontend-07 ";
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
      line += "kernel: [" + std::to_string(100000 + i) + ".123456] ";
      line += (i % 1000 == 0) ? "Out of memory: Killed process " + std::to_string(i) + " (java)"
                              : "IPv4: martian source 10.0.0." + std::to_string(i % 250) +
                                    " from 10.0.1.9, on dev eth0";
      break;
    case 3:
    case 4:
      line += "sshd[" + std::to_string(2000 + i % 500) +
              "]: Accepted publickey for deploy from 10.1.2.3 port 52144 ssh2";
      break;
    case 5:
      line += "CROND[" + std::to_string(i) + "]: (root) CMD (/usr/lib64/sa/sa1 1 1)";
      break;
    default:
      line += "systemd[1]: Started Session " + std::to_string(i) + " of user deploy.";
  }
  return line + "\n";
}

void writeLines(const fs::path& path, int from, int count, int64_t t) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string chunk;
  for (int i = from; i < from + count; ++i) {
    chunk += syslogLine(i, t + i / 1000);
    if (chunk.size() > 64 * 1024 || i + 1 == from + count) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      chunk.clear();
    }
  }
  ::close(fd);
}

// The same mix as the kernel's record device gives it: the kernel's records (facility 0), and
// the other programs' as user space writes them into the device (facility 1 and 3), each
// stamped with microseconds since boot.
std::string recordLine(int i, int64_t micros) {
  const std::string prefix = "," + std::to_string(i + 1) + "," + std::to_string(micros) + ",-;";
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
      return "6" + prefix +
             ((i % 1000 == 0) ? "Out of memory: Killed process " + std::to_string(i) + " (java)"
                              : "IPv4: martian source 10.0.0." + std::to_string(i % 250) +
                                    " from 10.0.1.9, on dev eth0") +
             "\n SUBSYSTEM=net\n";
    case 3:
    case 4:
      return "14" + prefix + "sshd[" + std::to_string(2000 + i % 500) +
             "]: Accepted publickey for deploy from 10.1.2.3 port 52144 ssh2\n";
    case 5:
      return "14" + prefix + "CROND[" + std::to_string(i) +
             "]: (root) CMD (/usr/lib64/sa/sa1 1 1)\n";
    default:
      return "30" + prefix + "systemd[1]: Started Session " + std::to_string(i) +
             " of user deploy.\n";
  }
}

// Records from..from+count, stamped a microsecond apart from the monotonic time now on.
void writeRecords(const fs::path& path, int from, int count) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string chunk;
  for (int i = from; i < from + count; ++i) {
    chunk += recordLine(i, now + (i - from));
    if (chunk.size() > 64 * 1024 || i + 1 == from + count) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      chunk.clear();
    }
  }
  ::close(fd);
}

// The kernel's lines (or records) among count from 0 on.
int kernelRecordsOf(int count) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += (i % 10) < 3;
  return n;
}

void storeRules(KlogConfCache& cache) {
  ::tolvik3::KernelLogConfResponse answer;
  for (const char* r : kRules) {
    auto* k = answer.add_klogconfs();
    k->set_name(r);
    k->set_shortname(r);
  }
  cache.UpdateKlogConfCache(answer);
  cache.SetInited(true);
}

const fs::path& lineFile() {
  static const fs::path path = [] {
    const fs::path p = workspace().dir / "messages";
    writeLines(p, 0, kLines, std::time(nullptr) - 3600);
    return p;
  }();
  return path;
}

const fs::path& recordFile() {
  static const fs::path path = [] {
    const fs::path p = workspace().dir / "kmsg";
    writeRecords(p, 0, kLines);
    return p;
  }();
  return path;
}

// A plain std::getline read of the file.
void getlineOver(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    std::ifstream in(path);
    int64_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

// The source of kind, its parser and 20 rules over the same file, from its start.
void sourceOver(benchmark::State& state, const fs::path& path, SourceKind kind) {
  KlogConfCache cache;
  storeRules(cache);
  const int kernel = kernelRecordsOf(kLines);  // the source hands over the kernel's lines only
  for (auto _ : state) {
    KernelLogState klog(path.string(), kind);
    klog.rules = &cache;
    KlogLineHandler handler(klog, 0);
    const auto source = MakeSource(klog, base::SystemClock());
    if (!source->Start().ok()) state.SkipWithError("source");
    std::stop_source never;
    KernelLine line;
    for (int n = 0; n < kernel && source->Next(line, never.get_token()); ++n) handler.Handle(line);
    benchmark::DoNotOptimize(klog.alarm.Take());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_Getline(benchmark::State& state) { getlineOver(state, lineFile()); }
void BM_TailerParserRules(benchmark::State& state) {
  sourceOver(state, lineFile(), SourceKind::kSyslogFile);
}
void BM_GetlineRecords(benchmark::State& state) { getlineOver(state, recordFile()); }
void BM_RecordSourceParserRules(benchmark::State& state) {
  sourceOver(state, recordFile(), SourceKind::kKernelRecords);
}

// A field of /proc/self/status in kB.
int64_t statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

// Appends the whole of from to to, by cat in a spawned child (no copy of this process).
void appendByChild(const fs::path& from, const fs::path& to) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, to.c_str(), O_WRONLY | O_APPEND, 0);
  const std::string source = from.string();
  char* const argv[] = {const_cast<char*>("cat"), const_cast<char*>(source.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// An Asio loop on a thread of its own, as the agent's process loop; the position is written on
// the loop thread itself.
struct LoopRunner {
  LoopRunner() : thread([this] { io.run(); }) {}
  ~LoopRunner() {
    work.reset();
    io.stop();
    thread.join();
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  base::AsioLoop loop{io};
  base::InlineExecutor pool;
  std::thread thread;
};

// The watcher as the agent runs it, following a file to which 100,000 lines are appended at
// once; the figure is the peak resident set during the burst above the one before it.
void BM_BurstResidentGrowth(benchmark::State& state) {
  const fs::path path = workspace().dir / "burst";
  fs::remove(path);
  fs::remove(workspace().dir / kKernelRecordName);  // each run from the start
  KlogConfCache cache;
  storeRules(cache);
  KernelLogState klog(path.string());
  klog.rules = &cache;
  LoopRunner runner;
  LoopWatcher watcher(runner.loop, runner.pool, workspace().dir.string(), klog);
  const int64_t t = std::time(nullptr);
  auto waitForMatches = [&](int64_t want) {
    int64_t seen = 0;
    while (seen < want) {
      for (const auto& [name, n] : klog.alarm.Take()) seen += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Warm-up: the same kind of lines, so buffers and the rules' automaton are in place.
  writeLines(path, 0, 20'000, t);
  waitForMatches(20);
  // The burst is prepared beside and appended by a child, so the writer's buffers are not
  // counted.
  const fs::path source = workspace().dir / "burst.src";
  writeLines(source, 20'000, kBurst, t + 20);
  // With an argument: one kernel line of that many bytes in the middle of the burst.
  size_t longest = 0;
  for (int i = 0; i < kBurst; ++i) longest = std::max(longest, syslogLine(i, t).size());
  if (state.range(0) > 0) {
    const std::string all = [&] {
      std::ifstream in(source);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const size_t middle = all.find('\n', all.size() / 2) + 1;
    std::string big = syslogLine(0, t + 70).substr(0, 32) + "kernel: ";
    big.append(static_cast<size_t>(state.range(0)) - big.size() - 1, 'x');
    big += "\n";
    longest = std::max(longest, big.size());
    std::ofstream(source, std::ios::trunc) << all.substr(0, middle) << big << all.substr(middle);
  }
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    const int64_t before = statusKb("VmRSS:");
    appendByChild(source, path);
    waitForMatches(kBurst / 1000);
    state.counters["rss_growth_kB"] = static_cast<double>(statusKb("VmHWM:") - before);
  }
  state.counters["longest_line_B"] = static_cast<double>(longest);
  state.SetItemsProcessed(state.iterations() * kBurst);
  watcher.Stop();
}

// The watcher on the record source, as the agent runs it where there is no system log file: a
// burst of 100,000 records appended at once; the peak resident set during the burst above the
// one before it.
void BM_RecordBurstResidentGrowth(benchmark::State& state) {
  const fs::path path = workspace().dir / "kmsg-burst";
  fs::remove(path);
  fs::remove(workspace().dir / kKernelRecordName);
  KlogConfCache cache;
  storeRules(cache);
  KernelLogState klog(path.string(), SourceKind::kKernelRecords);
  klog.rules = &cache;
  std::ofstream(path).close();
  LoopRunner runner;
  LoopWatcher watcher(runner.loop, runner.pool, workspace().dir.string(), klog);
  auto waitForMatches = [&](int64_t want) {
    int64_t seen = 0;
    while (seen < want) {
      for (const auto& [name, n] : klog.alarm.Take()) seen += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  writeRecords(path, 0, 20'000);  // warm-up
  waitForMatches(20);
  const fs::path source = workspace().dir / "kmsg-burst.src";
  writeRecords(source, 20'000, kBurst);
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t before = statusKb("VmRSS:");
    appendByChild(source, path);
    waitForMatches(kBurst / 1000);
    state.counters["rss_growth_kB"] = static_cast<double>(statusKb("VmHWM:") - before);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  watcher.Stop();
}

BENCHMARK(BM_Getline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailerParserRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetlineRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSourceParserRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordBurstResidentGrowth)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BurstResidentGrowth)
    ->Arg(0)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace agent::klog

BENCHMARK_MAIN();
