// Self-metrics.
#include "funcs/agent_self.h"

#include "define/metric_value.h"
#include "file/file.h"
#include "http_client/client.h"
#include "log/log.h"
#include "sys/dir_size.h"
#include "sys/text.h"

namespace agent::funcs {
namespace {

// Builds the gauge samples the agent reports about itself: its own and its updater's CPU and
// memory, whether an address answers, transfer retries and the size of a data directory. Each
// function returns a complete list without tags, leaving the stamping to others. A figure that
// cannot be obtained is generally reported as 0 rather than failing the whole list.
define::MetricValue sample(const char* metric, double v) {
  return define::NewMetricValue(metric, "gauge", {}, v);
}

}  // namespace

base::Result<int32_t> GetMemUsage(const sys::ProcReader& reader, int32_t pid) {
  auto st = reader.Stat(pid);
  if (!st.ok()) return st.status();
  // Whole MiB, with the fraction dropped: 3670016 bytes (3.5 MiB) give 3.
  return static_cast<int32_t>(reader.RssBytes(st.value()) / 1048576);
}

Items AgentMetrics(const ProcessCpuTable& table, const sys::ProcReader& reader, int32_t ownPid,
                   const UpdaterPid& findUpdater) {
  double cpu = 0;
  if (auto c = table.getProcessStat(ownPid); c.ok()) {
    cpu = c.value();
  } else {
    log::ERROR("[funcs][AgentMetrics] get agent cpu by pid failed:", c.error());
  }
  auto mem = GetMemUsage(reader, ownPid);
  std::vector<define::MetricValue> out = {
      sample("sys.host.agent.alive", 1), sample("sys.host.agent.cpu.usage", cpu),
      sample("sys.host.agent.memory.used", mem.ok() ? mem.value() : 0)};
  auto updater = findUpdater();
  if (!updater.ok()) {
    log::ERROR("[funcs][AgentMetrics] get agent update pid failed:", updater.error());
    // Without an updater pid only the three agent samples are returned; the updater's are left
    // out, not sent as 0.
    return out;
  }
  int64_t pid = 0;
  // Text that is no number, or lies outside 0 to INT32_MAX, becomes 0, which keeps the casts below
  // in range. The updater samples are still produced.
  if (!sys::ParseI64(sys::TrimSpace(updater.value()), pid) || pid < 0 || pid > INT32_MAX) pid = 0;
  double updaterCpu = 0;
  if (auto c = table.getProcessStat(static_cast<int32_t>(pid)); c.ok()) {
    updaterCpu = c.value();
  } else {
    log::ERROR("[funcs][AgentMetrics] get agent update cpu by pid failed:", c.error());
  }
  auto updaterMem = GetMemUsage(reader, static_cast<int32_t>(pid));
  out.push_back(sample("sys.host.agentupdate.cpu.usage", updaterCpu));
  out.push_back(
      sample("sys.host.agentupdate.memory.used", updaterMem.ok() ? updaterMem.value() : 0));
  return out;
}

bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout) {
  // Success means the request got a response, so an error status such as 500 still counts as
  // reachable.
  if (url.empty()) return false;
  // Any answer counts, whatever its status code: only the status line and headers are awaited.
  return http_client::Get(url, timeout, nullptr).ok();
}

Items AgentAddrResolution(const std::string& url) {
  const bool answered = CheckAddr(url, std::chrono::seconds(5));
  // The value is a failure flag: 0 when the address answered, 1 when it did not or the URL is
  // empty.
  return std::vector<define::MetricValue>{
      sample("sys.host.agent.addr.resolution", answered ? 0 : 1)};
}

Items AgentRetry(int64_t retries, int64_t grayRetries) {
  return std::vector<define::MetricValue>{
      sample("sys.host.agent.retry", static_cast<double>(retries)),
      sample("sys.host.agent.gray.retry", static_cast<double>(grayRetries))};
}

Items FilledDataMetrics(const std::string& dataDir) {
  double mib = 0;
  // An unset or absent directory counts as 0 without an error being logged.
  if (!dataDir.empty() && file::IsExist(dataDir)) {
    auto size = sys::ApparentSize(dataDir);
    if (!size.ok()) {
      log::ERROR("[funcs][ProcessMetrics] size of", dataDir, "failed:", size.error());
    } else {
      // A partial walk is logged, yet the bytes counted so far are still reported, so the sample
      // can be lower than the real size.
      if (!size->Complete) {
        log::ERROR("[funcs][ProcessMetrics] size of", dataDir,
                   "is partial: the walk stopped at its bounds after",
                   std::to_string(size->Entries), "entries");
      }
      // The division comes before the conversion to double, so an integer byte count yields whole
      // MiB: 1572864 bytes give 1, not 1.5.
      mib = static_cast<double>(size->Bytes / 1048576);
    }
  }
  return std::vector<define::MetricValue>{sample("sys.host.filled.data.volume", mib)};
}

}  // namespace agent::funcs
