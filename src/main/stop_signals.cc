// Stop signals through a self-pipe, read by a watcher thread during start-up and by the process
// loop after it.
#include "main/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "log/plain.h"

namespace agent::main {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

int pipeFds[2] = {-1, -1};  // written by the handler, read by the watcher

void onSignal(int sig) {
  const int saved = errno;  // a handler must leave errno as it found it
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(pipeFds[1], &b, 1);
  errno = saved;
}

std::mutex mu;  // guards waiting, arrived and earlyStop
std::condition_variable cv;
bool waiting = false;        // the main routine is in WaitForStop
std::optional<int> arrived;  // the signal handed to it
std::function<void(int)> earlyStop;

// The byte that tells the watcher to end (a signal number is never 0).
constexpr unsigned char kHandOver = 0;
std::promise<void> watcherEnded;

// The two stop lines, then the signal goes to WaitForStop or to earlyStop.
void onStopSignal(int sig) {
  const std::string text = signalText(sig);
  PLOGF("[main] stop begin.Signal: %s\n", text.c_str());
  // Before start-up has set up the framework logger there is no log to write to (the first
  // line would make a default one in the working directory).
  if (!log::Prefix().empty()) log::INFOF("[main] stop agent.Signal: %s\n", text.c_str());
  std::function<void(int)> early;
  {
    std::lock_guard lock(mu);
    if (waiting) {
      arrived = sig;
      cv.notify_all();
      return;
    }
    early = earlyStop;
  }
  if (early) early(sig);
}

void watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(pipeFds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (b == kHandOver) {
      watcherEnded.set_value();
      return;
    }
    onStopSignal(b);
  }
}

// Reads the pipe on the loop, one signal at a time.
void readOnLoop(boost::asio::posix::stream_descriptor& pipe) {
  static unsigned char b = 0;
  pipe.async_read_some(boost::asio::buffer(&b, 1),
                       [&pipe](const boost::system::error_code& ec, size_t n) {
                         if (ec == boost::asio::error::operation_aborted) return;
                         if (!ec && n == 1 && b != kHandOver) onStopSignal(b);
                         readOnLoop(pipe);
                       });
}

}  // namespace

std::string signalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}

void InstallStopSignals(std::function<void(int)> onEarlyStop) {
  {
    std::lock_guard lock(mu);
    earlyStop = std::move(onEarlyStop);
  }
  static std::once_flag once;  // one pipe and one watcher for the process
  std::call_once(once, [] {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      PFATAL("[main] stop signal pipe:", std::strerror(errno));
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
    std::thread watcher(watch);
    pthread_setname_np(watcher.native_handle(), "stop-signals");
    watcher.detach();
  });
}

void StopSignalsOnLoop(boost::asio::io_context& io, std::function<void(int)> onStop) {
  {
    std::lock_guard lock(mu);
    earlyStop = std::move(onStop);
  }
  // A signal that comes before the watcher has read the hand-over is still its to handle.
  (void)!::write(pipeFds[1], &kHandOver, 1);
  watcherEnded.get_future().wait();
  // The loop owns the read end from now on (made non-blocking: nothing else reads it).
  auto* pipe = new boost::asio::posix::stream_descriptor(io, pipeFds[0]);
  readOnLoop(*pipe);
}

int WaitForStop() {
  std::unique_lock lock(mu);
  waiting = true;
  cv.wait(lock, [] { return arrived.has_value(); });
  const int sig = *arrived;
  arrived.reset();
  waiting = false;
  return sig;
}

}  // namespace agent::main
