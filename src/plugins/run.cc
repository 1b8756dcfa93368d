// Plugin runs.
#include "plugins/run.h"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/duration.h"
#include "base/own_files.h"
#include "base/rand.h"
#include "config/config.h"
#include "grpc/transfer.h"
#include "log/log.h"
#include "plugins/check_script.h"
#include "plugins/script_files.h"
#include "sys/command.h"

namespace agent::plugins {
namespace {

using Item = ::tolvik3::MonitorItem;

// The plugin directory with its missing parents (mode 0755).
base::Status createDir(const std::string& dir) {
  if (dir.empty()) return base::Status::Error("mkdir : no such file or directory");
  return base::MakeOwnDirs(dir);
}

// Type 0: the samples stamped for this host and plugin, the health sample 1 after them.
void reportSamples(const Item& item, const std::string& script, const std::string& out,
                   const config::GlobalConfig& cfg, const RunEnv& env) {
  auto d = DecodeSamples(out);
  env.stats->AddProcessed(static_cast<int64_t>(d.count));
  if (!d.status.ok()) {
    log::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s",
                script.c_str(), d.status.message().c_str(), out.c_str());
    env.stats->CountFailure(item.scriptname());
    return;
  }
  const int64_t now = env.clock->NowUnix();
  for (auto& v : d.values) {
    v.Metric = item.metricname();
    v.Endpoint = cfg.Ip;
    v.Timestamp = now;
    v.Frequency = item.frequency();
  }
  d.values.push_back(generatePluginTimeoutPoint(item, cfg.Ip, now, 1));
  env.update(d.values);
  if (!cfg.Transfer.Gray.empty()) env.updateGray(d.values);
}

// Type 1: text samples stamped and sent as they are.
void reportStrings(const Item& item, const std::string& script, const std::string& out,
                   const config::GlobalConfig& cfg, const RunEnv& env) {
  auto d = DecodeStringSamples(out);
  if (!d.status.ok()) {
    log::ERRORF("[plugins][PluginRun] json.Unmarshal stdout of %s fail. error:%s stdout: \n%s",
                script.c_str(), d.status.message().c_str(), out.c_str());
    return;
  }
  const int64_t now = env.clock->NowUnix();
  for (auto& v : d.values) {
    v.set_metric(item.metricname());
    v.set_endpoint(cfg.Ip);
    v.set_timestamp(now);
  }
  env.stringUpdate(d.values);
}

// A run under way: what its report needs once the script is over.
struct Run {
  Item item;
  const RunEnv* env = nullptr;
  config::ConfigPtr cfg;
  int job = 0;
  std::string script;
  base::Clock::SteadyPoint start{};
  std::function<void()> done;

  // The latency recorded, then the caller told.
  void end() {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(env->clock->Steady() - start);
    env->stats->RecordLatency(item.scriptname(), took.count());
    done();
  }
};

// The script's time-out in seconds: 0 means 30 s; a "never" from the server becomes ten years,
// not a deadline that wrapped.
int64_t timeoutSeconds(const Item& item) {
  return std::chrono::duration_cast<std::chrono::seconds>(
             base::PeriodSeconds(item.scripttimeout(), 30))
      .count();
}

// A script that could not be started or did not end well.
void reportFailure(const Run& run, const base::Status& s) {
  log::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", run.script.c_str(),
              s.message().c_str(), run.job);
  run.env->stats->CountFailure(run.item.scriptname());
}

// Everything of a run up to the start of its script; null when the run is over already (counted
// and logged).
std::optional<sys::Child> startScript(Run& run) {
  const Item& item = run.item;
  const RunEnv& env = *run.env;
  const std::string dir = PluginDir(run.cfg->Plugin.Dir);
  const auto names = SplitList(item.scriptname());
  const auto sums = SplitList(item.scriptmd5());
  if (names.size() != sums.size()) {
    log::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    env.stats->CountFailure(item.scriptname());
    return std::nullopt;
  }
  for (const auto& name : names) {
    if (!SafeScriptName(name)) {
      // A name that is not a plain file name could make a download or a run reach another path.
      log::ERRORF("[plugins][PluginRun] refused script name:\"%s\"", name.c_str());
      env.stats->CountFailure(item.scriptname());
      return std::nullopt;
    }
  }
  if (base::Status s = createDir(dir); !s.ok()) {
    log::ERROR("[plugins][PluginRun] check or create plugin dir failed:", s.message());
    env.stats->CountFailure(item.scriptname());
    return std::nullopt;
  }
  if (base::Status s = base::CheckNotSharedDir(dir); !s.ok()) {
    // Whoever may write there could swap a script; the synchronisation logs it at ERROR.
    log::DEBUG("[plugins][PluginRun] refused plugin dir:", s.message());
    env.stats->CountFailure(item.scriptname());
    return std::nullopt;
  }
  std::optional<CheckedScript> first;
  for (size_t i = 0; i < names.size(); ++i) {
    auto checked =
        checkScript(item.downloaddomainname(), dir, names[i], sums[i], env.downloadTimeout);
    if (!checked.ok()) {
      log::WARN("[plugins][PluginRun] check script", names[i], "failed:", checked.error());
      env.stats->CountFailure(item.scriptname());
      return std::nullopt;
    }
    if (i == 0) first.emplace(std::move(checked).value());
  }

  run.script = dir + names[0];
  if (env.checked) env.checked(run.script);
  sys::SpawnOptions opts;
  opts.captureStderr = true;
  opts.programFd = first->fd();  // the file that was checked, whatever is under its name now
  auto child = sys::StartChild({run.script}, opts);
  first.reset();
  log::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%lld", run.script.c_str(),
             run.job, static_cast<long long>(timeoutSeconds(item)));
  if (!child.ok()) {
    reportFailure(run, child.status());
    return std::nullopt;
  }
  return std::move(child).value();
}

// The script's outcome turned into samples by report type.
void report(const Run& run, const sys::RunOutcome& r, sys::Child& child) {
  const Item& item = run.item;
  const RunEnv& env = *run.env;
  const std::string& script = run.script;
  if (!r.status.ok()) return reportFailure(run, r.status);
  if (r.timedOut) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", script.c_str(),
                run.job);
    env.stats->CountFailure(item.scriptname());
    sendTimeoutPoint(item, env);
    return;
  }
  const std::string& err = child.err();
  if (!err.empty()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", script.c_str(),
                err.c_str(), run.job);
  }
  switch (item.reporttype()) {
    case 2:
      log::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", script.c_str(), run.job);
      return;
    case 0:
      reportSamples(item, script, child.out(), *run.cfg, env);
      return;
    case 1:
      reportStrings(item, script, child.out(), *run.cfg, env);
      return;
    default:
      log::WARN("[plugins][PluginRun] plugin.ReportType illegal");
      return;
  }
}

}  // namespace

RunEnv::RunEnv()
    : clock(&base::SystemClock()),
      stats(&PluginStats()),
      update([](const std::vector<define::MetricValue>& v) { (void)grpc::Update(v, 0); }),
      updateGray([](const std::vector<define::MetricValue>& v) { (void)grpc::UpdateGray(v); }),
      stringUpdate([](const std::vector<StringValue>& v) { (void)grpc::StringUpdate(v); }) {}

RunEnv& DefaultRunEnv() {
  static RunEnv* env = new RunEnv();  // used by plugin tasks until the process ends
  return *env;
}

void PluginRunAsync(const ::tolvik3::MonitorItem& item, const RunEnv& env, base::Executor& pool,
                    std::function<void()> done) {
  auto run = std::make_shared<Run>();
  run->item = item;
  run->env = &env;
  run->start = env.clock->Steady();
  run->job = static_cast<int>(base::RandInt(1000));
  run->cfg = config::Get();
  run->done = std::move(done);
  std::optional<sys::Child> child = startScript(*run);
  if (!child) return run->end();
  sys::CmdRunAsync(std::move(*child), timeoutSeconds(item) * env.timeoutSecond, run->job,
                   env.maxOutput, [run, &pool](sys::RunOutcome r, sys::Child c) {
                     // The reaper's thread only hands over: the report may wait for the server.
                     auto ended = std::make_shared<std::pair<sys::RunOutcome, sys::Child>>(
                         std::move(r), std::move(c));
                     pool.Submit([run, ended] {
                       report(*run, ended->first, ended->second);
                       run->end();
                     });
                   });
}

void PluginRun(const ::tolvik3::MonitorItem& item, const RunEnv& env) {
  static base::InlineExecutor here;  // stateless: a report may still be leaving it as we return
  auto over = std::make_shared<std::promise<void>>();
  std::future<void> ended = over->get_future();
  PluginRunAsync(item, env, here, [over] { over->set_value(); });
  ended.wait();
}

void sendTimeoutPoint(const ::tolvik3::MonitorItem& item, const RunEnv& env) {
  const auto cfg = config::Get();
  env.update({generatePluginTimeoutPoint(item, cfg->Ip, env.clock->NowUnix(), 0)});
}

}  // namespace agent::plugins
