// Top-process collector.
#include "funcs/top.h"

#include "define/metric_value.h"
#include "log/log.h"

namespace agent::funcs {

// Turns one sys::Top reading into three gauge samples per process, with last carrying what the
// next pass needs, so the caller has to keep it between passes.
Items Top(sys::TopReading& last, const sys::ProcReader& reader, base::Clock& clock) {
  std::vector<define::MetricValue> out;
  auto top = sys::Top(last, reader, clock);
  if (!top.ok()) {
    log::ERROR("[funcs][Top] get top5 info failed:", top.error());
    return out;
  }
  for (const sys::TopUsage& u : top.value()) {
    // One element holds all three pairs joined by commas, for example
    // "pid=42,process=sh,user=root".
    const std::vector<std::string> tags = {"pid=" + std::to_string(u.Pid) +
                                           ",process=" + u.Process + ",user=" + u.User};
    out.push_back(define::NewMetricValue("sys.host.topprocess.cpu.usage", "gauge", tags, u.Cpu));
    out.push_back(define::NewMetricValue("sys.host.topprocess.memory.usage", "gauge", tags, u.Mem));
    out.push_back(define::NewMetricValue("sys.host.topprocess.open.file", "gauge", tags, u.File));
  }
  return out;
}

}  // namespace agent::funcs
