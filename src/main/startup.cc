// Start-up steps and lifecycle pieces of the agent's main routine.
#include "main/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "base/errno_text.h"
#include "base/own_files.h"
#include "log/log.h"
#include "log/plain.h"
#include "main/flags.h"
#include "main/stop_signals.h"

namespace agent::main {
namespace {

// Taken during static initialisation: the monotonic reading of the start-time line counts
// from here.
const auto kProcessStart = std::chrono::steady_clock::now();

// "2024-01-02 15:04:05.123456789 +0800 CST m=+0.012345678"
std::string startTimeText() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  char date[64], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  // Measured on the steady clock, so changes to the wall clock do not affect it.
  const double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  char out[160];
  // The nanoseconds are zero-padded to nine digits: 5000 prints as ".000005000", not ".5000".
  std::snprintf(out, sizeof out, "%s.%09ld %s m=+%.9f", date, ts.tv_nsec, zone, mono);
  return out;
}

}  // namespace

void initLogger(const config::GlobalConfig& cfg, base::Clock& clock) {
  const auto& l = cfg.Log;
  log::InitLogger(l.LogDir, l.LogPrefix, l.LogSuffix, l.LogSize, l.LogLevel);
  // The active prefix is the test of success, and there is no retry limit: start-up stays here
  // until it reads "agent".
  while (log::Prefix() != "agent") {
    clock.SleepFor(std::chrono::seconds(3));
    log::INFO("[main] logger init from config failed, retry ...");
    // Repeated on standard output so that the retry can be seen while the log itself may not be
    // working.
    std::cout << "[main] logger init from config failed, retry ..." << std::endl;
    log::InitLogger(l.LogDir, l.LogPrefix, l.LogSuffix, l.LogSize, l.LogLevel);
  }
  log::INFO("[main] logger init succeed");
}

void raiseDescriptorLimit(const DescriptorLimitCalls& calls) {
  rlimit l{};
  if (calls.get(l) != 0) {
    log::WARN("[main] read open files limit failed:", base::ErrnoText(errno));
    return;
  }
  // Covers an unlimited soft limit too, since RLIM_INFINITY is the largest rlim_t on Linux.
  if (l.rlim_cur >= l.rlim_max) return;
  const rlim_t was = l.rlim_cur;
  // Only the soft limit changes, for example 1024 to 4096; the hard one is passed back as read, so
  // no privilege is needed.
  l.rlim_cur = l.rlim_max;
  if (calls.set(l) != 0) {
    log::WARN("[main] raise open files limit from", was, "to", l.rlim_max,
              "failed:", base::ErrnoText(errno));
    return;
  }
  log::INFO("[main] open files limit raised from", was, "to", l.rlim_max);
}

// The timer keeps a reference to pool, which must therefore outlive the delay; opts is copied into
// the timer and the task.
void resolveHostAddress(base::Loop& loop, base::Executor& pool,
                        const config::LocalIpOptions& opts) {
  if (config::IpConfigured(config::Get()->Ip)) return;
  PLOG("[INFO][main][main] ip is not configured,resolve it");
  config::InitLocalIp(true, opts);
  // The lookup dials ZooKeeper and may wait: off the loop.
  loop.After(kReresolveDelay,
             [&pool, opts] { pool.Submit([opts] { (void)config::ReresolveLocalIp(opts); }); });
}

void printProxies(std::ostream& out) {
  for (const char* name : {"http_proxy", "https_proxy"}) {
    const char* v = std::getenv(name);
    // Streaming a null char pointer is undefined behaviour, so an unset variable is replaced by an
    // empty string.
    out << (v ? v : "") << "\n";
  }
  out.flush();
}

void catchFatalInfo(const std::string& logDir, int targetFd) {
  const std::string path = logDir.empty() ? "fatal.log" : CleanPath(logDir + "/fatal.log");
  // Append mode keeps what earlier runs left in the file and puts later stderr output after it.
  const int fd = base::OpenOwnFile(path, O_RDWR | O_CREAT | O_APPEND, base::kLogFileMode);
  if (fd < 0) {
    // The text is built before any logging call, which could change errno.
    const std::string err = "open " + path + ": " + std::strerror(errno);
    log::INFOF("[main] open fatal path err: %s \n", err.c_str());
    std::cout << "[main] open fatal path err: " << err << " \n" << std::flush;
    return;
  }
  const std::string line = "agent start time: " + startTimeText() + "\n";
  // A failed or short write is only logged; the descriptor is still duplicated onto targetFd
  // below.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: %s\n",
                std::strerror(errno));
  }
  // The duplicate keeps no close-on-exec flag, so children inherit fatal.log as their stderr.
  (void)::dup2(fd, targetFd);
  ::close(fd);
}

}  // namespace agent::main
