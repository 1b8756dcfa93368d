// Bounded host-name lookups over getaddrinfo on a detached thread.
#include "http_client/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace agent::http_client {
namespace {

// An in6_addr has room for the 4 bytes of an IPv4 address as well as the 16 of an IPv6 one, so one
// buffer serves both attempts. The parsed bytes are dropped; only the return value 1 counts. A
// bracketed "[::1]" is not a literal here.
bool isLiteral(const std::string& host) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

// Lookup threads alive now, whether or not their caller still waits.
std::atomic<int> underWay{0};

// Shared by the waiting caller and the looking-up thread, whichever ends last frees it.
struct Pending {
  std::mutex mu;  // guards done and result
  std::condition_variable cv;
  bool done = false;
  // A filler that the lookup thread replaces under mu before it sets done, so a caller that saw
  // done never reads it.
  base::Result<std::vector<std::string>> result = base::Status::Error("");
};

}  // namespace

base::Result<std::vector<std::string>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Status::Error("cannot resolve " + host + ": " + ::gai_strerror(rc));
  // Takes ownership only after rc was 0, and frees the list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, ::freeaddrinfo);
  std::vector<std::string> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (addr == nullptr || ::inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (out.empty()) return base::Status::Error("cannot resolve " + host + ": no usable address");
  return out;
}

base::Result<std::vector<std::string>> ResolveWithin(const std::string& host,
                                                     std::chrono::milliseconds timeout,
                                                     const Lookup& lookup) {
  if (isLiteral(host)) return std::vector<std::string>{host};
  if (timeout.count() <= 0) return base::Status::Error("timed out resolving " + host);
  // fetch_add returns the count before this call: 7 makes this the eighth lookup, 8 means it is
  // refused and the increment undone. Counting first keeps two callers from both taking the last
  // slot.
  if (underWay.fetch_add(1) >= kMaxLookupsUnderWay) {
    underWay.fetch_sub(1);
    return base::Status::Error("too many name lookups under way");
  }
  auto p = std::make_shared<Pending>();
  try {
    // Everything is captured by value because the thread may outlive this call and its arguments
    // after a timeout.
    std::thread([p, host, lookup = lookup ? lookup : Lookup(SystemLookup)] {
      pthread_setname_np(pthread_self(), "http-lookup");
      auto result = lookup(host);
      {
        std::lock_guard lock(p->mu);
        p->result = std::move(result);
        p->done = true;
        p->cv.notify_all();
      }
      // Released by the thread and not by the caller, so a lookup whose caller timed out still
      // holds its slot.
      underWay.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so its own fetch_sub will not run.
    underWay.fetch_sub(1);
    return base::Status::Error("cannot resolve " + host + ": no thread for the lookup");
  }
  std::unique_lock lock(p->mu);
  // The predicate covers a result that came before the wait began, and spurious wakeups.
  if (!p->cv.wait_for(lock, timeout, [&] { return p->done; })) {
    return base::Status::Error("timed out resolving " + host);
  }
  return p->result;
}

}  // namespace agent::http_client
