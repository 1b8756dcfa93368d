// One pass's socket table: netlink dumps, /proc/net as the fallback, and the bound.
#include "sys/sock_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "log/log.h"

namespace agent::sys {
namespace {

// Adds sockets to a table up to its bound, counting the rest.
class Filler {
 public:
  Filler(SockTable& t, size_t max) : t_(t), max_(max) {}
  void Add(SockProtocol p, const TcpSocket& s) {
    // The size checked is that of the whole table, not of one protocol, so UDP, read second, gets
    // only the room TCP left. With a bound of 3, two TCP and four UDP sockets leave one UDP entry
    // held and truncated at 3.
    if (t_.sockets.size() >= max_) {
      ++t_.truncated;
      return;
    }
    t_.sockets.push_back({p, static_cast<uint8_t>(s.state), s.ends.local.port});
  }

 private:
  SockTable& t_;
  size_t max_;
};

base::Status fromNetlink(const SockSource& src, SockProtocol p, uint32_t& seq, Filler& fill) {
  auto ch = src.open();
  if (!ch.ok()) return ch.status();
  const uint8_t protocol = p == SockProtocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  for (uint8_t family : {AF_INET, AF_INET6}) {
    // Both families are dumped over the same channel, so each dump takes a fresh number; DiagDump
    // can then pass over messages that still belong to the one before.
    auto dumped =
        DiagDump(*ch.value(), family, protocol, ++seq, [&](const TcpSocket& s) { fill.Add(p, s); });
    if (!dumped.ok()) return dumped;
  }
  return base::Status::Ok();
}

base::Status fromProc(const SockSource& src, SockProtocol p, Filler& fill) {
  const char* table = p == SockProtocol::kTcp ? "net/tcp" : "net/udp";
  const std::string v4 = src.root.Proc(table);
  return ForEachProcNetLine({v4, v4 + "6"}, [&](const std::string&, std::string_view line) {
    // The heading and unreadable lines parse to nullopt and are skipped; returning true keeps the
    // walk going through both tables.
    if (auto s = ParseProcNetTcpLine(line)) fill.Add(p, *s);
    return true;
  });
}

}  // namespace

base::Result<SockTable> ReadSockTable(const SockSource& src, bool udp, size_t maxSockets) {
  SockTable t;
  uint32_t seq = 0;
  for (SockProtocol p : {SockProtocol::kTcp, SockProtocol::kUdp}) {
    if (p == SockProtocol::kUdp && !udp) break;
    // These two marks let a failed dump be undone without touching what an earlier protocol added.
    const size_t held = t.sockets.size();
    const uint64_t cut = t.truncated;
    Filler fill(t, maxSockets);
    auto dumped = fromNetlink(src, p, seq, fill);
    if (dumped.ok()) continue;
    log::DEBUG("[sys][ReadSockTable] netlink failed, reading /proc/net:", dumped.message());
    // DiagDump may have handed over sockets before it failed, and the tables would list them
    // again. The same fill goes on working because it looks at the table's size on each Add.
    t.sockets.resize(held);
    t.truncated = cut;
    auto read = fromProc(src, p, fill);
    if (!read.ok()) return base::Status::Error(dumped.message() + "; " + read.message());
  }
  if (t.truncated > 0) {
    log::ERROR("[sys][ReadSockTable]", t.truncated, "sockets beyond the bound of", maxSockets,
               "left out");
  }
  return t;
}

}  // namespace agent::sys
