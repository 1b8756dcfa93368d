// Plugin runs.
#include "plugins/run.h"

#include <optional>
#include <string>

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

// Everything of a run but the latency.
void runOnce(const Item& item, const RunEnv& env) {
  const int job = static_cast<int>(base::RandInt(1000));
  const auto cfg = config::Get();
  const std::string dir = PluginDir(cfg->Plugin.Dir);
  const auto names = SplitList(item.scriptname());
  const auto sums = SplitList(item.scriptmd5());
  if (names.size() != sums.size()) {
    log::WARN("[plugins][PluginRun] number of scripts is not equal number of md5sum");
    env.stats->CountFailure(item.scriptname());
    return;
  }
  for (const auto& name : names) {
    if (!SafeScriptName(name)) {
      // A name that is not a plain file name could make a download or a run reach another path.
      log::ERRORF("[plugins][PluginRun] refused script name:\"%s\"", name.c_str());
      env.stats->CountFailure(item.scriptname());
      return;
    }
  }
  if (base::Status s = createDir(dir); !s.ok()) {
    log::ERROR("[plugins][PluginRun] check or create plugin dir failed:", s.message());
    env.stats->CountFailure(item.scriptname());
    return;
  }
  if (base::Status s = base::CheckNotSharedDir(dir); !s.ok()) {
    // Whoever may write there could swap a script; the synchronisation logs it at ERROR.
    log::DEBUG("[plugins][PluginRun] refused plugin dir:", s.message());
    env.stats->CountFailure(item.scriptname());
    return;
  }
  std::optional<CheckedScript> first;
  for (size_t i = 0; i < names.size(); ++i) {
    auto checked =
        checkScript(item.downloaddomainname(), dir, names[i], sums[i], env.downloadTimeout);
    if (!checked.ok()) {
      log::WARN("[plugins][PluginRun] check script", names[i], "failed:", checked.error());
      env.stats->CountFailure(item.scriptname());
      return;
    }
    if (i == 0) first.emplace(std::move(checked).value());
  }

  const std::string script = dir + names[0];
  if (env.checked) env.checked(script);
  // 0 means 30 s; a "never" from the server becomes ten years, not a deadline that wrapped.
  const int64_t timeout = std::chrono::duration_cast<std::chrono::seconds>(
                              base::PeriodSeconds(item.scripttimeout(), 30))
                              .count();
  sys::SpawnOptions opts;
  opts.captureStderr = true;
  opts.programFd = first->fd();  // the file that was checked, whatever is under its name now
  auto child = sys::StartChild({script}, opts);
  first.reset();
  log::INFOF("[plugins][PluginRun] start exec plugin:%s,jobid:%d,timeout:%lld", script.c_str(), job,
             static_cast<long long>(timeout));
  sys::RunOutcome r;
  if (child.ok()) {
    r = sys::CmdRunWithTimeout(child.value(), timeout * env.timeoutSecond, job, env.maxOutput);
  } else {
    r.status = child.status();
  }
  if (!r.status.ok()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s failed, error:%s,jobid:%d", script.c_str(),
                r.status.message().c_str(), job);
    env.stats->CountFailure(item.scriptname());
    return;
  }
  if (r.timedOut) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s timeout, killed,jobid:%d", script.c_str(),
                job);
    env.stats->CountFailure(item.scriptname());
    sendTimeoutPoint(item, env);
    return;
  }
  const std::string& err = child.value().err();
  if (!err.empty()) {
    log::ERRORF("[plugins][PluginRun] exec plugin:%s stderr, error:%s,jobid:%d", script.c_str(),
                err.c_str(), job);
  }
  switch (item.reporttype()) {
    case 2:
      log::INFOF("[plugins][PluginRun] exec plugin:%s success,jobid:%d", script.c_str(), job);
      return;
    case 0:
      reportSamples(item, script, child.value().out(), *cfg, env);
      return;
    case 1:
      reportStrings(item, script, child.value().out(), *cfg, env);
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

void PluginRun(const ::tolvik3::MonitorItem& item, const RunEnv& env) {
  const auto start = env.clock->Steady();
  runOnce(item, env);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->Steady() - start);
  env.stats->RecordLatency(item.scriptname(), took.count());
}

void sendTimeoutPoint(const ::tolvik3::MonitorItem& item, const RunEnv& env) {
  const auto cfg = config::Get();
  env.update({generatePluginTimeoutPoint(item, cfg->Ip, env.clock->NowUnix(), 0)});
}

}  // namespace agent::plugins
