// Real processes for the end-to-end tests: a ZooKeeper server, the development upstream
// registered in it under a transfer and a heartbeat path, and the agent, each in one temporary
// directory; plus the samples the upstream received.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "define/metric_value.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/zk_server.h"

namespace agent::testsupport {

// The settings the end-to-end tests vary; everything else is a loopback-only configuration
// without self-limits, HTTP listener or plugins.
struct RunConfig {
  int cpu = 60, net = 60, mem = 60, load = 60, diskio = 60, agent = 60, transferInterval = 60;
  int heartbeatInterval = 60;
  int aliveInterval = 60;                                // heartbeat.alive_interval
  std::string collector = R"({"ifaceprefix": ["lo"]})";  // the "collector" block
  int packageSize = 200, packageFrequency = 1;
  int splitTime = 2;
  std::string ip = "127.0.0.42";
  bool httpEnabled = false;  // the HTTP API on ip and 127.0.0.1 at httpPort
  int httpPort = 0;
};

class AgentRun {
 public:
  explicit AgentRun(const std::string& name) : dir_(name) {}
  ~AgentRun();

  // Starts ZooKeeper and the upstream (registered under /it/transfer and /it/hbs, every request
  // appended to requests.jsonl), answering the heartbeat calls from answers (the upstream's
  // answers-file JSON, kept in answers.json; empty answers when empty). False, with the reason in
  // *why, when either does not come up.
  bool StartUpstream(std::string* why, const std::string& answers = "");
  // Replaces the upstream's answers (it rereads the file when it changes).
  void SetAnswers(const std::string& answers);
  // Writes cfg.json from rc and starts the agent on it with env added.
  bool StartAgent(const RunConfig& rc, const std::vector<std::string>& env = {});
  // Sets the upstream's answer: every request fails, or none does.
  bool SetFail(bool fail);
  // Sets a behaviour of the upstream through its control port ("delay_ms=2000", ...).
  bool SetBehaviour(const std::string& query);
  // Starts a second transfer instance registered under /it/transfer beside the first, with a
  // request log of its own (spare.jsonl). False, with the reason in *why, when it does not come
  // up.
  bool StartSpareUpstream(std::string* why);
  // Stops the first upstream as its service manager would (SIGTERM: it deregisters and ends).
  void StopUpstream() { upstream_.Stop(); }
  // The samples of the Update requests the spare instance received.
  std::vector<define::MetricValue> SpareUpdates() const;
  // The samples of the Update requests received so far, from byte offset `from` of the request
  // log on (to its end, or to `to`).
  std::vector<define::MetricValue> Updates(size_t from = 0, size_t to = std::string::npos) const;
  // The raw request log and its size (offsets for Updates).
  std::string Requests() const;
  // Keeps the directory for a look at a failed run.
  void Keep() { dir_.Keep(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  ChildProcess& agent() { return agent_; }

 private:
  std::string config(const RunConfig& rc) const;

  // The upstream child started with args, its control port in *control.
  bool startUpstream(ChildProcess& child, const std::string& name,
                     const std::vector<std::string>& args, int* control, std::string* why);

  TempDir dir_;
  std::unique_ptr<ZkServer> zk_;
  ChildProcess upstream_, spare_, agent_;
  int control_ = 0;
};

// Polls cond every 50 ms; false after a bound that only keeps a broken run from hanging.
bool WaitLong(const std::function<bool()>& cond);
int64_t NowUnix();

}  // namespace agent::testsupport
