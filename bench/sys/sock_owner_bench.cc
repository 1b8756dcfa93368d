// Cost of finding who holds a loopback caller's socket: the netlink lookup, the /proc/net/tcp
// scan it falls back to, the look through this process's descriptors and the interface list.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "sys/if_addrs.h"
#include "sys/sock_diag.h"
#include "sys/sock_owner.h"

namespace agent::sys {
namespace {

// A loopback listener with one connection to it from this process, and extra connections so the
// TCP table holds more than a handful of lines.
class Loopback {
 public:
  explicit Loopback(int extra) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen_, extra + 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i <= extra; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
      fds_.push_back(c);
      fds_.push_back(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
    }
    sockaddr_in self{};
    len = sizeof self;
    ::getsockname(fds_[0], reinterpret_cast<sockaddr*>(&self), &len);
    const std::array<uint8_t, 4> lo = {127, 0, 0, 1};
    tuple_ = {{config::V4Addr(lo), ntohs(self.sin_port)}, {config::V4Addr(lo), ntohs(a.sin_port)}};
  }
  ~Loopback() {
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  const TcpTuple& tuple() const { return tuple_; }

 private:
  int listen_ = -1;
  std::vector<int> fds_;
  TcpTuple tuple_;
};

using FindFn = base::Result<std::optional<TcpSocket>> (*)(const TcpTuple&);

// One lookup of this process's connection, with state.range(0) more connections open.
void BM_FindTcp(benchmark::State& state, FindFn find) {
  Loopback lo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = find(lo.tuple());
    if (!s.ok() || !s->has_value()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(BM_FindTcp, netlink, [](const TcpTuple& t) { return DiagFindTcp(t); })
    ->Arg(0)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindTcp, proc, [](const TcpTuple& t) { return ProcFindTcp(base::Root(), t); })
    ->Arg(0)
    ->Arg(500)
    ->Unit(benchmark::kMicrosecond);

void BM_HoldsSocket(benchmark::State& state) {
  Loopback lo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto held = HoldsSocket(base::Root(), 1);  // no such socket: every link is read
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_HoldsSocket)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_InterfaceAddrs(benchmark::State& state) {
  for (auto _ : state) {
    auto list = InterfaceAddrs();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_InterfaceAddrs)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent::sys

BENCHMARK_MAIN();
