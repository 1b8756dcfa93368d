// The caller rules of the routes over injected surroundings: the loopback rule, the owner rule of
// the settings and diagnostics routes, and who may push samples.
#include "http/peer.h"

#include <gtest/gtest.h>

namespace agent::http {
namespace {

TEST(PeerRule, LoopbackCallersOnly) {
  const struct {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.5", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"[::1]", true},
      {"10.1.2.3", false},
      {"192.168.101.7", false},
      {"fe80::1", false},
      {"fe80::1%lo", false},
      {"::ffff:10.1.2.3", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"localhost", false},
      {"127.0.0.1.evil", false},
      {"::ffff:7f00:1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackPeer(c.addr), c.allowed) << c.addr;
  }
}

TEST(IsRootCaller, LoopbackCallerWhoseSocketRootOrTheAgentHoldsButNotTheAgentItself) {
  // The inode that ownSocket below recognises as the agent's. The table uses 10 for a socket held
  // by another process and 0 for one that no process holds.
  constexpr uint64_t kOwnInode = 500;
  const std::optional<SocketOwner> none;
  struct Case {
    const char* name;
    const char* addr;
    std::optional<SocketOwner> owner;
    uint32_t selfUid;
    bool want;
  } cases[] = {
      {"root on 127.0.0.1", "127.0.0.1", SocketOwner{0, 10}, 0, true},
      {"root on ::1", "::1", SocketOwner{0, 10}, 0, true},
      {"root on mapped loopback", "::ffff:127.0.0.1", SocketOwner{0, 10}, 0, true},
      {"other user", "127.0.0.1", SocketOwner{1000, 10}, 0, false},
      {"nobody", "127.0.0.1", SocketOwner{65534, 10}, 0, false},
      {"agent's uid when it is not root", "127.0.0.1", SocketOwner{1000, 10}, 1000, true},
      {"root when the agent is not root", "127.0.0.1", SocketOwner{0, 10}, 1000, true},
      {"another user when the agent is not root", "127.0.0.1", SocketOwner{1001, 10}, 1000, false},
      {"no socket found", "127.0.0.1", none, 0, false},
      {"socket no process holds", "127.0.0.1", SocketOwner{0, 0}, 0, false},
      {"the agent's own socket", "127.0.0.1", SocketOwner{0, kOwnInode}, 0, false},
      {"root from the host address", "10.1.2.3", SocketOwner{0, 10}, 0, false},
      {"root from a mapped host address", "::ffff:10.1.2.3", SocketOwner{0, 10}, 0, false},
      {"address that does not parse", "localhost", SocketOwner{0, 10}, 0, false},
  };
  // The remote address stays empty until each case fills it in. The two ports differ, so a lookup
  // handed swapped ends would fail the checks below.
  const Conn conn{"", 40000, "127.0.0.1", 1988};
  for (const auto& c : cases) {
    Conn asked;
    int lookups = 0;
    CallerRules rules;
    // The lambda records its argument and counts its calls; it captures locals of this iteration
    // by reference, so the rules must not outlive the loop body.
    rules.owner = [&](const Conn& got) {
      asked = got;
      ++lookups;
      return c.owner;
    };
    rules.ownSocket = [](uint64_t inode) { return inode == kOwnInode; };
    rules.selfUid = c.selfUid;
    Conn call = conn;
    call.remoteAddr = c.addr;
    EXPECT_EQ(IsRootCaller(call, rules), c.want) << c.name;
    // The address is judged before the owner: a caller off loopback is refused without a lookup,
    // even where the table would name root as the owner, as for 10.1.2.3.
    if (IsLoopbackPeer(c.addr)) {
      // The lookup gets the connection as the server saw it.
      EXPECT_EQ(lookups, 1) << c.name;
      EXPECT_EQ(asked.remoteAddr, c.addr);
      EXPECT_EQ(asked.remotePort, 40000);
      EXPECT_EQ(asked.localAddr, "127.0.0.1");
      EXPECT_EQ(asked.localPort, 1988);
    } else {
      EXPECT_EQ(lookups, 0) << c.name;
    }
  }
  // Rules without a lookup refuse everyone.
  EXPECT_FALSE(IsRootCaller(conn, CallerRules{}));
}

TEST(MayIngest, LoopbackHostAddressesAndAllowBlocks) {
  using Blocks = std::vector<std::string>;
  const Blocks some = {"10.0.0.0/8", "2001:db8::/32", "192.0.2.7", "fe80::/10"};
  struct Case {
    const char* addr;
    Blocks allow;
    bool want;
  } cases[] = {
      {"127.0.0.1", {}, true},
      {"127.9.9.9", {}, true},
      {"::1", {}, true},
      {"::ffff:127.0.0.2", {}, true},
      {"198.51.100.5", {}, true},  // the host's address
      {"::ffff:198.51.100.5", {}, true},
      {"198.51.100.6", {}, false},
      {"10.1.2.3", {}, false},
      {"10.1.2.3", some, true},
      {"10.255.255.255", some, true},
      {"::ffff:10.1.2.3", some, true},
      {"11.0.0.0", some, false},
      {"9.255.255.255", some, false},
      {"2001:db8:ffff::1", some, true},
      {"[2001:db8::1]", some, true},
      {"2001:db9::1", some, false},
      {"192.0.2.7", some, true},
      {"192.0.2.8", some, false},
      {"fe80::1%eth0", some, true},
      {"fec0::1", some, false},
      // Blocks of the other family never match; ::/0 holds every address.
      {"2001:db8::1", {"0.0.0.0/0"}, false},
      {"1.2.3.4", {"0.0.0.0/0"}, true},
      {"1.2.3.4", {"::/0"}, true},
      {"10.1.2.3", {"::ffff:10.0.0.0/104"}, true},
      {"10.1.2.3", {"::a01:0/104"}, false},
      // A block that does not parse is passed over, the next one still counts.
      {"10.1.2.3", {"10.0.0.0/33", "garbage", ""}, false},
      {"10.1.2.3", {"10.0.0.0/33", "10.1.2.3"}, true},
      {"10.1.2.3", {"10.1.2.4/31"}, false},
      {"10.1.2.3", {"10.1.2.2/31"}, true},
      {"10.1.2.3", {"10.1.2.0/30"}, true},
      {"10.1.2.4", {"10.1.2.0/30"}, false},
      {"", some, false},
      {"localhost", some, false},
      {"10.1.2.3.evil", some, false},
  };
  for (const auto& c : cases) {
    CallerRules rules;
    // Both spellings of the host's address are accepted, so the result does not depend on whether
    // the rule is asked with the plain or the mapped text.
    rules.hostAddress = [](std::string_view a) {
      return a == "198.51.100.5" || a == "::ffff:198.51.100.5";
    };
    rules.allow = [&] { return c.allow; };
    const std::string name = std::string(c.addr) + " allow " + std::to_string(c.allow.size());
    EXPECT_EQ(MayIngest(Conn{c.addr, 40000, "198.51.100.5", 1988}, rules), c.want) << name;
  }
}

TEST(MayIngest, ReadsTheAllowListAtEachCall) {
  std::vector<std::string> allow;
  CallerRules rules;
  // The list is captured by reference and the same rules serve all three calls, so an answer or
  // list kept from the first call would fail the later checks.
  rules.allow = [&] { return allow; };
  const Conn conn{"10.1.2.3", 40000, "10.0.0.1", 1988};
  EXPECT_FALSE(MayIngest(conn, rules));
  allow = {"10.1.0.0/16"};
  EXPECT_TRUE(MayIngest(conn, rules));
  allow.clear();
  EXPECT_FALSE(MayIngest(conn, rules));
  // Without any surroundings only loopback callers pass.
  EXPECT_FALSE(MayIngest(conn, CallerRules{}));
  // Neither hostAddress nor allow is set here, and the loopback caller must still get a yes.
  EXPECT_TRUE(MayIngest(Conn{"127.0.0.1", 1, "127.0.0.1", 2}, CallerRules{}));
}

}  // namespace
}  // namespace agent::http
