// Host-address resolution: private-address rules, sshd_config lookup and dialling ZooKeeper
// items on loopback (a listener, and a closed port for failures). Pauses go through a clock
// that only records them.
#include "config/local_ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace agent::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Tables of text and raw bytes pin down the address rules first; whole lookups then run against
// real files and sockets. The fixture supplies a temporary directory: a sshd_config written there
// can settle the lookup, while an absent one sends it on to the ZooKeeper items. A listener or a
// refusing port decides whether dialling succeeds, and the recorded pauses count failed attempts.
// The last two tests go through the process-wide configuration, so they publish their own before
// resolving.
TEST(IpConfigured, AnyDottedQuadInsideCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},  {"host-10.1.2.3", true}, {"1.2.3.4567", true},
      {"999.1.1.1", true}, {"localhost", false},    {"", false},
      {"10.1.2", false},   {"10.1.2.x", false},     {"1234.1.1.1", true},
      {"a1.2.3.4b", true}, {"1..2.3.4", false},     {".1.2.3", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(IpConfigured(ip), want) << ip;
}

TEST(CheckAddr, AcceptsOnlyPrivateIpv4Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.1.1", false},
      {"8.8.8.8", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"10.1.2.3:22", false},
      {" 10.1.2.3", false},
      {"10.1.2.3\r", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"fe80::1", false},
      {"::1", false},
      {"fd00::1", false},
      {"localhost", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(checkAddr(text), want) << "'" << text << "'";
}

TEST(IsPrivateIP, TakesFourByteAndMappedSixteenByteForms) {
  const uint8_t v4[] = {192, 168, 0, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 20, 0, 1};
  const uint8_t notMapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
  const uint8_t shortForm[] = {10, 0, 0};
  EXPECT_TRUE(isPrivateIP(v4));
  EXPECT_TRUE(isPrivateIP(mapped));
  EXPECT_FALSE(isPrivateIP(notMapped));
  EXPECT_FALSE(isPrivateIP(shortForm));
}

class WithTempDir : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so nothing is written under an
  // empty path.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Truncates the previous sshd_config, so a table can reuse one path. The temporary stream closes
  // at the end of its statement, before the caller reads the file.
  std::string write(const std::string& text) {
    const std::string p = (dir_ / "sshd_config").string();
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }
  testsupport::TempDir dir_{"agent_local_ip_test"};
};

using GetSSHAddr = WithTempDir;

TEST_F(GetSSHAddr, FirstUsableListenAddressWins) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ListenAddress 10.1.2.3\n", "10.1.2.3"},
      {"Port 22\n   ListenAddress 192.168.7.8   \nListenAddress 10.0.0.1\n", "192.168.7.8"},
      {"ListenAddress 8.8.8.8\nListenAddress 0.0.0.0\nListenAddress 172.16.5.5", "172.16.5.5"},
      {"ListenAddress 0.0.0.0\n", ""},
      {"ListenAddress 8.8.8.8\n", ""},
      {"ListenAddress 10.1.2.3:22\n", ""},
      {"#ListenAddress 10.1.2.3\n", ""},
      {"ListenAddress\t10.1.2.3\n", ""},
      {"ListenAddress  10.1.2.3\n", ""},
      {"ListenAddress 10.1.2.3 # lan\n", ""},
      {"ListenAddress 10.1.2.3\r\n", ""},
      {"\tListenAddress 10.1.2.3\n", ""},
      {"listenaddress 10.1.2.3\n", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto [addr, found] = getSSHAddr(write(text));
    EXPECT_EQ(addr, want);
    EXPECT_EQ(found, !want.empty());
  }
}

TEST_F(GetSSHAddr, MissingFileIsNotFound) {
  auto [addr, found] = getSSHAddr((dir_ / "absent").string());
  EXPECT_FALSE(found);
  EXPECT_EQ(addr, "");
}

// Records every pause instead of waiting.
class RecordingClock final : public base::Clock {
 public:
  TimePoint Now() const override { return TimePoint(); }
  SteadyPoint Steady() const override { return SteadyPoint(); }
  // Returns true at once and ignores the stop token, so a retry loop goes through its attempts
  // without real waiting.
  bool SleepFor(Duration d, std::stop_token) override {
    pauses.push_back(d);
    return true;
  }
  std::vector<Duration> pauses;
};

// A TCP listener on 127.0.0.1; connections complete in the kernel's backlog.
class Listener {
 public:
  // The zeroed port asks the kernel for a free one, so the number exists only after bind and is
  // read back with getsockname. The checks use EXPECT because ASSERT returns from the function,
  // which a constructor does not allow.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string item() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that refuses connections: bound once, then released.
std::string closedItem() { return "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()); }

using LocalIp = WithTempDir;

TEST_F(LocalIp, TakesTheLocalAddressOfAConnection) {
  Listener zk;
  RecordingClock clock;
  LocalIpOptions opts{.sshdConfig = (dir_ / "absent").string(), .clock = &clock};
  auto ip = localIp(zk.item(), true, opts);
  ASSERT_TRUE(ip.ok()) << ip.error();
  // Loopback is accepted here although checkAddr refuses it: the private-address rule does not
  // filter the local end of a dialled connection.
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_TRUE(clock.pauses.empty());
}

// A pause follows each failed attempt, the tenth included: two failing items give 2 * 10 = 20
// pauses, where pausing only between attempts would give 18. The listener answers at its first
// attempt and adds none.
TEST_F(LocalIp, TriesEveryItemInOrderWithTenAttemptsEach) {
  Listener zk;
  RecordingClock clock;
  LocalIpOptions opts{.sshdConfig = (dir_ / "absent").string(), .clock = &clock};
  auto ip = localIp(closedItem() + ",," + zk.item(), false, opts);
  ASSERT_TRUE(ip.ok()) << ip.error();
  EXPECT_EQ(*ip, "127.0.0.1");
  ASSERT_EQ(clock.pauses.size(), 20u);  // the closed port and the empty item
  for (auto p : clock.pauses) EXPECT_EQ(p, seconds(6));
}

TEST_F(LocalIp, FailsWhenEveryItemFails) {
  RecordingClock clock;
  LocalIpOptions opts{.sshdConfig = (dir_ / "absent").string(), .clock = &clock};
  auto ip = localIp(closedItem(), true, opts);
  ASSERT_FALSE(ip.ok());
  EXPECT_EQ(ip.error(), "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  EXPECT_EQ(clock.pauses.size(), 10u);
}

TEST_F(LocalIp, SshAddressIsUsedWithoutDialling) {
  RecordingClock clock;
  LocalIpOptions opts{.sshdConfig = write("ListenAddress 10.1.2.3\n"), .clock = &clock};
  auto ip = localIp(closedItem(), true, opts);
  ASSERT_TRUE(ip.ok()) << ip.error();
  EXPECT_EQ(*ip, "10.1.2.3");
  EXPECT_TRUE(clock.pauses.empty());
}

TEST_F(LocalIp, InitLocalIpPublishesTheAddress) {
  Listener zk;
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->Zk = zk.item();
  // A setting unrelated to the address, to show that resolving carries the rest of the
  // configuration over.
  cfg->Transfer.Interval = 42;
  Publish(cfg);
  RecordingClock clock;
  InitLocalIp(false, {.sshdConfig = (dir_ / "absent").string(), .clock = &clock});
  EXPECT_EQ(Get()->Ip, "127.0.0.1");
  EXPECT_EQ(Get()->Transfer.Interval, 42);
  EXPECT_EQ(cfg->Ip, "");  // the earlier snapshot is untouched
}

TEST_F(LocalIp, LaterResolutionKeepsTheAddressWhenZooKeeperIsUnreachable) {
  auto cfg = std::make_shared<GlobalConfig>();
  cfg->Zk = closedItem();
  cfg->Ip = "10.9.8.7";
  Publish(cfg);
  RecordingClock clock;
  LocalIpOptions opts{.sshdConfig = (dir_ / "absent").string(), .attempts = 2, .clock = &clock};
  EXPECT_FALSE(ReresolveLocalIp(opts));  // the process is still here to check
  EXPECT_EQ(Get()->Ip, "10.9.8.7");

  Listener zk;
  Update([&](GlobalConfig& c) { c.Zk = zk.item(); });
  EXPECT_TRUE(ReresolveLocalIp(opts));
  EXPECT_EQ(Get()->Ip, "127.0.0.1");
}

}  // namespace
}  // namespace agent::config
