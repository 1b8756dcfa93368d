// End-to-end processes and the upstream's request log.
#include "agent_run.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "message/metric_value_json.h"
#include "support/files.h"
#include "support/http_test_client.h"
#include "support/wait.h"

namespace agent::testsupport {
namespace {

using namespace std::chrono_literals;
const std::string kAgent = std::string(AGENT_BINARY_DIR) + "/agent";
const std::string kUpstream = std::string(AGENT_BINARY_DIR) + "/tools/dev_upstream/dev-upstream";

// The samples of the Update requests in a request log, from byte offset from to to.
std::vector<define::MetricValue> updatesIn(const std::string& log, size_t from, size_t to) {
  std::vector<define::MetricValue> out;
  simdjson::dom::parser parser;
  // With from 100 and to 250 this takes 150 bytes; npos takes the rest. An offset beyond the end
  // of the log makes substr throw.
  std::istringstream in(log.substr(from, to == std::string::npos ? std::string::npos : to - from));
  for (std::string line; std::getline(in, line);) {
    simdjson::dom::element doc;
    // get returns an error code, so true means failure. A line that is not complete JSON, such as
    // one cut by an offset or still being written, is skipped and does not fail the caller.
    if (parser.parse(line).get(doc)) continue;
    std::string_view method;
    if (doc["method"].get_string().get(method) || method != "Update") continue;
    simdjson::dom::array values;
    if (doc["request"]["MetricValues"].get_array().get(values)) continue;
    for (auto e : values) {
      // The element is turned back into text so that the agent's own reader decodes it; a sample
      // it refuses is left out of the result.
      auto v = message::MetricValueFromJson(simdjson::minify(e));
      if (v.ok()) out.push_back(v.value());
    }
  }
  return out;
}

}  // namespace

bool WaitLong(const std::function<bool()>& cond) { return WaitUntil(cond, 30s, 50ms); }

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AgentRun::~AgentRun() {
  // A failed test keeps its directory (logs, request log, configuration) for a look.
  if (::testing::Test::HasFailure()) Keep();
  // The order runs against the dependencies: the agent goes first while its upstream still
  // answers, then the upstream while ZooKeeper is still there to deregister from.
  agent_.Stop();
  upstream_.Stop();
  zk_.reset();
}

void AgentRun::SetAnswers(const std::string& answers) {
  // Written beside and renamed, so the upstream never reads half a file.
  std::ofstream(dir() / "answers.json.new") << (answers.empty() ? "{}" : answers);
  // Both names are in the same directory, so the rename stays within one file system and replaces
  // the old file in a single step. The stream above is already closed by then.
  std::filesystem::rename(dir() / "answers.json.new", dir() / "answers.json");
}

bool AgentRun::StartUpstream(std::string* why, const std::string& answers) {
  // The answers file has to exist before the upstream is started with its path, even when it holds
  // only an empty object.
  SetAnswers(answers);
  auto zk = ZkServer::Start();
  if (!zk.ok()) {
    *why = zk.error();
    return false;
  }
  zk_ = std::move(zk).value();
  // The two --ns paths must stay the same as the transfer and heartbeat "ns" values in config(),
  // or the agent would look for the upstream in the wrong place.
  return startUpstream(upstream_, "upstream",
                       {"--zk", zk_->ConnStr(), "--ns", "/it/transfer", "--ns", "/it/hbs",
                        "--requests-out", (dir() / "requests.jsonl").string(), "--answers",
                        (dir() / "answers.json").string(), "--quiet"},
                       &control_, why);
}

bool AgentRun::StartSpareUpstream(std::string* why) {
  // The spare's control port is read only as proof that it is up and then dropped, so SetFail and
  // SetBehaviour keep acting on the first upstream. StartUpstream must have succeeded before, as
  // zk_ is used here.
  int control = 0;
  return startUpstream(spare_, "spare",
                       {"--zk", zk_->ConnStr(), "--ns", "/it/transfer", "--requests-out",
                        (dir() / "spare.jsonl").string(), "--quiet"},
                       &control, why);
}

bool AgentRun::startUpstream(ChildProcess& child, const std::string& name,
                             const std::vector<std::string>& args, int* control, std::string* why) {
  std::vector<std::string> argv{kUpstream};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!child.Start(dir(), argv, dir() / (name + ".out"), dir() / (name + ".err"))) {
    *why = "cannot start the " + name;
    return false;
  }
  std::smatch m;
  const std::regex line("control 127\\.0\\.0\\.1:(\\d+)");
  std::string out;
  if (!WaitLong([&] {
        out = ReadFile(child.out());
        return std::regex_search(out, m, line);
      })) {
    *why = "no control port: " + out + ReadFile(child.err());
    return false;
  }
  *control = std::stoi(m[1]);
  return true;
}

std::string AgentRun::config(const RunConfig& rc) const {
  // Strings go in unescaped: rc.collector must be a complete JSON value and rc.ip free of quotes.
  // zk_ is dereferenced, so the upstream has to be started before the agent.
  return R"({
  "ip": ")" +
         rc.ip + R"(",
  "zk": ")" +
         zk_->ConnStr() + R"(",
  "plugin": {"dir": "./plugin", "wget": ""},
  "heartbeat": {"addr": "", "ns": "/it/hbs", "enabled": false, "interval": )" +
         std::to_string(rc.heartbeatInterval) + R"(, "timeout": 2, "alive_interval": )" +
         std::to_string(rc.aliveInterval) + R"(},
  "transfer": {"addr": "", "ns": "/it/transfer", "gray": "", "enabled": true, "interval": )" +
         std::to_string(rc.transferInterval) + R"(, "timeout": 2, "token": "0000000000"},
  "interval": {"cpu": )" +
         std::to_string(rc.cpu) + R"(, "net": )" + std::to_string(rc.net) + R"(, "mem": )" +
         std::to_string(rc.mem) + R"(, "load": )" + std::to_string(rc.load) + R"(, "diskio": )" +
         std::to_string(rc.diskio) + R"(, "agent": )" + std::to_string(rc.agent) + R"(},
  "log": {"logdir": "./log", "logprefix": "agent", "logsuffix": ".log", "logsize": 10,
          "logtotalsize": 100, "loglevel": "INFO", "logretention": 3600},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 300},
  "collector": )" +
         rc.collector + R"(,
  "http": {"enabled": )" +
         std::string(rc.httpEnabled ? "true" : "false") + R"(, "listen_port": )" +
         std::to_string(rc.httpPort) + R"(},
  "package": {"size": )" +
         std::to_string(rc.packageSize) + R"(, "frequency": )" +
         std::to_string(rc.packageFrequency) + R"(, "queuelen": 5000},
  "resend": {"enabled": true, "splittime": )" +
         std::to_string(rc.splitTime) +
         R"(, "retentiontime": 3600, "datadir": "./spool", "datadirgray": "./spool-gray"}
})";
}

bool AgentRun::StartAgent(const RunConfig& rc, const std::vector<std::string>& env) {
  std::ofstream(dir() / "cfg.json") << config(rc);
  // The relative cfg.json is found because the agent is started in dir(), where the line above has
  // just written it.
  return agent_.Start(dir(), {kAgent, "-c", "cfg.json"}, dir() / "agent.out", dir() / "agent.err",
                      env);
}

bool AgentRun::SetFail(bool fail) { return SetBehaviour(fail ? "fail=1" : "fail=0"); }

bool AgentRun::SetBehaviour(const std::string& query) {
  // control_ is set by StartUpstream; until then it is 0 and there is nothing to talk to. The
  // query is passed on as it stands, so the caller does any URL encoding.
  HttpTestClient c("127.0.0.1", control_);
  auto r = c.Get("/set?" + query);
  // No response at all counts as failure, just like any status other than 200.
  return r && r->status == 200;
}

std::string AgentRun::Requests() const { return ReadFile(dir() / "requests.jsonl"); }

std::vector<define::MetricValue> AgentRun::SpareUpdates() const {
  return updatesIn(ReadFile(dir() / "spare.jsonl"), 0, std::string::npos);
}

std::vector<define::MetricValue> AgentRun::Updates(size_t from, size_t to) const {
  // The log is read afresh on each call. A caller marks a moment by saving Requests().size() and
  // later passes it as from or to, which splits the samples into before and after.
  return updatesIn(Requests(), from, to);
}

}  // namespace agent::testsupport
