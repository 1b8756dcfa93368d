// The caller rule of the debug and profiling routes, over a table of peer addresses.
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

}  // namespace
}  // namespace agent::http
