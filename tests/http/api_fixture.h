// The fixture of the API tests: one development upstream for the whole binary, a published
// configuration pointing at it (ip 127.0.0.2, a token), the API listeners on 127.0.0.2 and
// 127.0.0.1, and a client for each.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory>
#include <string>
#include <vector>

#include "api_env.h"
#include "config/config.h"
#include "grpc/conn_cache.h"
#include "nameservice/name_container.h"
#include "support/log_capture.h"

namespace agent::http::testing {

inline constexpr char kToken[] = "5550001234";

// Lists addr ("ip:port") as the only instance of name; none when addr is empty.
inline void SetInstance(const std::string& name, const std::string& addr) {
  if (addr.empty()) return nameservice::Names().SetNameBatch(name, {}, {});
  const auto colon = addr.rfind(':');
  nameservice::Names().SetNameBatch(
      name, {"/" + name + "/node0"},
      {{addr.substr(0, colon), static_cast<uint32_t>(std::stoul(addr.substr(colon + 1))), ""}});
}

inline void EmptyCache(grpc::GrpcCache& c) {
  std::vector<std::string> keys;
  for (const auto& [k, n] : c.GetConnNums()) keys.push_back(k);
  c.ClearConn(keys);
}

// Caller rules under which every caller's socket belongs to another program of root's, and
// this host's addresses are the loopback ones.
inline CallerRules RootCallers() {
  CallerRules r;
  r.owner = [](const Conn&) { return std::optional<SocketOwner>(SocketOwner{0, 1}); };
  r.ownSocket = [](uint64_t) { return false; };
  r.selfUid = 0;
  r.hostAddress = [](std::string_view addr) { return IsLoopbackPeer(addr); };
  r.allow = [] { return std::vector<std::string>{}; };
  return r;
}

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream_ = new DevUpstream(kAnswers); }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(upstream_->ok()) << "dev-upstream did not start";
    ASSERT_TRUE(upstream_->Set("fail=0&invalid=0&delay_ms=0"));
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    config::Publish(std::make_shared<const config::GlobalConfig>(Config()));
    SetInstance(nameservice::kTransferNs, "");
    SetInstance(nameservice::kTransferGray, "");
    SetInstance(nameservice::kHeartbeatNs, upstream_->grpc());
    EmptyCache(grpc::GGrpcCache());
    EmptyCache(grpc::HbsGrpcCache());
  }

  config::GlobalConfig Config() const {
    config::GlobalConfig c;
    c.Ip = "127.0.0.2";
    c.Zk = "127.0.0.1:1";
    c.Transfer.Addr = upstream_->grpc();
    c.Transfer.Ns = "/it/transfer";
    c.Transfer.Timeout = 5;
    c.Transfer.Token = kToken;
    c.Heartbeat.Timeout = 5;
    c.Http.Enabled = true;
    c.Http.ListenPort = port_;
    c.Log.LogDir = agent::testing::LogDirEnvironment::dir()->path().string();
    c.Log.LogPrefix = "agent";
    c.Log.LogSuffix = ".log";
    c.Log.LogLevel = "DEBUG";
    return c;
  }

  // Starts the API listeners with env_ (change env_ first to inject a peer).
  void Serve() {
    api_ = std::make_unique<ApiListeners>(env_, port_);
    ASSERT_TRUE(api_->ok());
  }
  ApiClient Host() const { return ApiClient("127.0.0.2", port_); }
  ApiClient Loopback() const { return ApiClient("127.0.0.1", port_); }

  static constexpr char kAnswers[] =
      R"({"MonitorProcesses": [{"ProcessName": "sshd", "ProcessType": 1}, {"ProcessName": "cron"}],)"
      R"( "MonitorPorts": [22, 8080],)"
      R"( "KlogConfs": [{"Id": 1, "Name": "oom", "Content": "Out of memory", "ShortName": "oom"}]})";

  static inline DevUpstream* upstream_ = nullptr;
  int port_ = 0;
  // The test process calls its own listeners: its sockets are played as another root program's.
  ApiEnv env_ = [] {
    ApiEnv e;
    e.callers = RootCallers();
    return e;
  }();
  std::unique_ptr<ApiListeners> api_;
};

// The keys of a JSON object text in their order.
inline std::vector<std::string> KeysOf(const std::string& json) {
  simdjson::dom::parser p;
  std::vector<std::string> out;
  simdjson::dom::object obj;
  if (p.parse(json).get_object().get(obj)) return out;
  for (auto f : obj) out.emplace_back(f.key);
  return out;
}

}  // namespace agent::http::testing
