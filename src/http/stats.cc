// Gathers the statistics page from the counters of the delivery, collection, plugin and
// upstream components.
#include "http/stats.h"

#include <cmath>
#include <mutex>

#include "grpc/counters.h"
#include "http/counters.h"
#include "http/self_process.h"
#include "message/json_writer.h"
#include "sys/process.h"

namespace agent::http {
namespace {

// Gathers live counters, connection caches and process readings into a two-level map and writes
// that map as JSON. setStatsRuntime stores each value already rendered as JSON text, and StatsJson
// pastes those texts in unchanged, so whatever goes into the object must be valid JSON by itself.
// The mutex admits one gathering at a time but does not stop the counters, so the lines of one
// page need not come from the same instant.
std::mutex statsMu;  // serialises setStatsRuntime

std::string key(const std::string& name) { return name + kStatsLabels; }

std::string intText(int64_t v) { return std::to_string(v); }

std::string doubleText(double v) {
  std::string out;
  // A double that cannot be written becomes null, which keeps the whole document parsable; the
  // assignment also discards anything already appended to out.
  if (!message::AppendJsonDouble(out, v)) out = "null";
  return out;
}

// Works for maps of differing types as long as the writer takes the key as a name and the value as
// an integer. A map holding a with 3 gives {"a":3}, and an empty one gives {}.
template <typename Map>
std::string intMapText(const Map& m) {
  message::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  return w.Take();
}

// An address without times keeps its key with an empty array, so it still shows up on the page.
std::string connInfoText(const std::map<std::string, std::vector<std::string>>& m) {
  message::JsonWriter w;
  w.BeginObject();
  for (const auto& [addr, times] : m) {
    w.Key(addr);
    w.BeginArray();
    for (const auto& t : times) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

// The pointers in src are dereferenced without a test, so a caller that replaces the defaults must
// set them all. The lock ends with this call; the returned object belongs to the caller and needs
// none.
StatsObject setStatsRuntime(const StatsSources& src) {
  std::lock_guard lock(statsMu);
  StatsObject s;

  // Indexing creates the group, and std::map references stay valid while later groups are
  // inserted.
  auto& tc = s["transferconninfo"];
  tc[key("tolvik3.create.grpc.transfer.connections")] =
      intText(grpc::TransferCreateGrpcConnections.load());
  tc[key("tolvik3.current.grpc.transfer.connections.num")] =
      intMapText(src.transferCache->GetConnNums());
  tc[key("tolvik3.current.grpc.transfer.connections.time")] =
      connInfoText(src.transferCache->GetConnInfo());

  auto& hc = s["hbsconninfo"];
  hc[key("tolvik3.create.grpc.hbs.connections")] = intText(grpc::HbsCreateGrpcConnections.load());
  hc[key("tolvik3.current.grpc.hbs.connections.num")] = intMapText(src.hbsCache->GetConnNums());
  hc[key("tolvik3.current.grpc.hbs.connections.time")] = connInfoText(src.hbsCache->GetConnInfo());

  auto& bi = s["buildin"];
  bi[key("tolvik3.collect.build.in.data")] = intText(src.collect->BuiltInProcessNum.load());
  bi[key("tolvik3.collect.build.current.latency")] =
      intText(src.collect->BuiltInCurrentLatency.load());
  bi[key("tolvik3.collect.build.max.latency")] = intText(src.collect->BuiltInMaxLatency.load());

  auto& pl = s["plugin"];
  pl[key("tolvik3.collect.plugin.current.latency")] =
      intMapText(src.plugins->GetCurrentLatencyMap());
  pl[key("tolvik3.collect.plugin.max.latency")] = intMapText(src.plugins->GetMaxLatencyMap());
  pl[key("tolvik3.collect.plugin.failed.num")] = intMapText(src.plugins->GetFailedNumMap());

  auto& da = s["data"];
  // Loaded once into locals so that the total, failed and plugin lines below agree with one
  // another. The "buildin" group loaded its count separately and may show a slightly older number.
  const int64_t builtIn = src.collect->BuiltInProcessNum.load();
  const int64_t plugin = src.plugins->ProcessedNum();
  const int64_t success = grpc::TransferSuccessNum.load();
  da[key("tolvik3.collect.total.data")] = intText(builtIn + plugin);
  da[key("tolvik3.collect.success.data")] = intText(success);
  // The sign of the difference is dropped: 120 points collected against 90 delivered gives 30, and
  // so does 120 against 150.
  da[key("tolvik3.collect.failed.data")] =
      doubleText(std::fabs(static_cast<double>(builtIn + plugin - success)));
  da[key("tolvik3.collect.plugin.data")] = intText(plugin);
  da[key("tolvik3.retry.request")] = intText(src.delivery->TransferRetryNum.load());
  da[key("tolvik3.gray.retry.request")] = intText(src.delivery->TransferGrayRetryNum.load());
  da[key("tolvik3.fill.point.unmarshall.failed.nums")] =
      intText(src.delivery->UnmarshalFailedNum.load());

  // The two failed request counts come from the ingestion counters, the other lines of this group
  // from the grpc counters.
  auto& tp = s["thirdpart"];
  tp[key("tolvik3.thirdpart.success.data")] = intText(grpc::ThirdPartSuccessNum.load());
  tp[key("tolvik3.thirdpart.failed.req")] = intText(ThirdPartFailedNum.load());
  tp[key("tolvik3.thirdpart.invalid.points")] = intText(grpc::ThirdPartInvalidPoints.load());
  tp[key("tolvik3.thirdpart.transfer.current.latency")] =
      intText(grpc::ThirdPartCurrentLatency.load());
  tp[key("tolvik3.thirdpart.transfer.max.latency")] = intText(grpc::ThirdPartMaxLatency.load());
  tp[key("tolvik3.thirdpart.gray.success.data")] = intText(grpc::ThirdPartGraySuccessNum.load());
  tp[key("tolvik3.thirdpart.gray.transfer.current.latency")] =
      intText(grpc::ThirdPartGrayCurrentLatency.load());
  tp[key("tolvik3.thirdpart.gray.transfer.max.latency")] =
      intText(grpc::ThirdPartGrayMaxLatency.load());
  tp[key("tolvik3.thirdpart.gray.failed.req")] = intText(ThirdPartGrayFailedNum.load());
  tp[key("tolvik3.thirdpart.gray.invalid.points")] =
      intText(grpc::ThirdPartGrayInvalidPoints.load());

  auto& tr = s["transfer"];
  tr[key("tolvik3.collect.transfer.current.latency")] =
      intText(grpc::TransferCurrentLatency.load());
  tr[key("tolvik3.collect.transfer.max.latency")] = intText(grpc::TransferMaxLatency.load());

  auto& pr = s["proc"];
  // Reading below src.root lets a test supply its own /proc tree together with a matching pid.
  const sys::ProcReader reader(src.root);
  pr[key("tolvik3.collect.LastUploadTime")] = intText(src.collect->LastUploadTime.load());
  if (auto mem = GetMemUsage(reader, src.pid); mem.ok()) {
    pr[key("tolvik3.collect.memUsage(m)")] = intText(mem.value());
  }
  if (auto cpu = GetCPUPercent(reader, src.pid, *src.clock); cpu.ok()) {
    pr[key("tolvik3.collect.cpuPercent")] = doubleText(cpu.value());
  }
  if (auto threads = GetThreadNum(reader, src.pid); threads.ok()) {
    pr[key("tolvik3.collect.threadNum")] = intText(threads.value());
  }
  if (auto start = GetCreateTime(reader, src.pid); start.ok()) {
    std::string text;
    // Values are stored as JSON text, so the time has to be quoted and escaped here; bare, it
    // would break the document.
    message::AppendJsonString(text, start.value());
    pr[key("tolvik3.collect.startTime")] = text;
  }
  return s;
}

std::string StatsJson(const StatsObject& stats) {
  message::JsonWriter w;
  w.BeginObject();
  for (const auto& [group, lines] : stats) {
    w.Key(group);
    w.BeginObject();
    for (const auto& [k, v] : lines) {
      w.Key(k);
      // v is already JSON, so it goes in raw; writing it as a string would turn the number 5 into
      // "5" and quote the nested objects.
      w.Raw(v);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::http
