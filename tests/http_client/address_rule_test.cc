// Where a followed redirect may lead: a table of addresses against the rule, and this host's own
// interface addresses all refused.
#include "http_client/address_rule.h"

#include <gtest/gtest.h>

namespace agent::http_client {
namespace {

TEST(RedirectRefusal, LocalAddressesInEveryForm) {
  const std::vector<std::string> own = {"10.1.2.3", "2001:db8::5"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "a loopback address"},
      {"127.255.0.9", "a loopback address"},
      {"::1", "a loopback address"},
      {"::ffff:127.0.0.1", "a loopback address"},
      {"169.254.169.254", "a link-local address"},
      {"::ffff:169.254.1.1", "a link-local address"},
      {"fe80::1", "a link-local address"},
      {"fe80::1%eth0", "a link-local address"},
      {"febf::1", "a link-local address"},
      {"0.0.0.0", "the unspecified address"},
      {"::", "the unspecified address"},
      {"::ffff:0.0.0.0", "the unspecified address"},
      {"10.1.2.3", "an address of this host"},
      {"::ffff:10.1.2.3", "an address of this host"},
      {"2001:db8:0:0::5", "an address of this host"},
      {"localhost", "not an address"},
      {"", "not an address"},
      {"128.0.0.1", ""},
      {"126.255.255.255", ""},
      {"169.255.0.1", ""},
      {"fec0::1", ""},
      {"::2", ""},
      {"10.1.2.4", ""},
      {"2001:db8::6", ""},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(RedirectRefusal(address, own).value_or(""), want) << address;
  }
}

TEST(RedirectRule, RefusesEveryAddressOfThisHost) {
  auto own = InterfaceAddresses();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_NE(std::find(own->begin(), own->end(), "127.0.0.1"), own->end());
  const AddressRule rule = RedirectRule();
  for (const std::string& a : own.value()) EXPECT_TRUE(rule(a).has_value()) << a;
  EXPECT_FALSE(rule("192.0.2.1").has_value());  // a documentation address no host has
}

}  // namespace
}  // namespace agent::http_client
