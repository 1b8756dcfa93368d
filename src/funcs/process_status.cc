// Process-table collectors.
#include "funcs/process_status.h"

#include "define/catalogue.h"
#include "define/metric_value.h"
#include "log/log.h"
#include "sys/process_count.h"

namespace agent::funcs {

// Counts the host's user processes by state and reports its total task count. ProcessStatus reads
// the stat of each pid itself, while ProcessPercent passes on figures already computed by the sys
// layer. Both return nullopt rather than an empty list when their source fails, and neither keeps
// state between calls.
Items ProcessStatus(const sys::ProcReader& reader) {
  auto pids = reader.Pids();
  if (!pids.ok()) {
    log::ERRORF("[ProcessStatus] get all process info failed, err: %s", pids.error().c_str());
    return std::nullopt;
  }
  int64_t counts[4] = {0, 0, 0, 0};  // R, D, S, Z
  // Same order as counts and as the metrics array below; the three are tied by index alone, so a
  // new state must be added to all of them and to the loop bounds.
  constexpr char kLetters[] = {'R', 'D', 'S', 'Z'};
  for (int32_t pid : *pids) {
    auto st = reader.Stat(pid);
    if (!st.ok()) {
      log::ERRORF("[processStatus] get process status failed, err: %s", st.error().c_str());
      // A process may end between the listing and this read, so one failure skips that pid and the
      // rest are still counted.
      continue;
    }
    if (sys::ProcReader::IsKernelThread(st.value())) {
      log::DEBUGF("[processStatus] kernel process %s", st->Name.c_str());
      continue;
    }
    // Adds 1 where the letter matches. States S, S, R and T give R 1, D 0, S 2, Z 0: a letter
    // outside the four is not counted.
    for (size_t i = 0; i < 4; ++i) counts[i] += st->State == kLetters[i];
  }
  const define::Metric* metrics[] = {&define::ProcCountStatusR, &define::ProcCountStatusD,
                                     &define::ProcCountStatusS, &define::ProcCountStatusZ};
  std::vector<define::MetricValue> out;
  for (size_t i = 0; i < 4; ++i) {
    out.push_back(
        define::NewMetricValue(metrics[i]->Name, "gauge", {}, static_cast<double>(counts[i])));
  }
  return out;
}

Items ProcessPercent(const base::Root& root) {
  auto p = sys::ProcessPercentThread(root);
  if (!p.ok()) {
    log::ERROR("[funcs][ProcessPercent] get process percent failed:", p.error());
    return std::nullopt;
  }
  return std::vector<define::MetricValue>{
      define::NewMetricValue(define::ProcCountUsedPercent.Name, "gauge", {}, p->UsedPercent),
      define::NewMetricValue(define::ProcTotalCount.Name, "gauge", {}, p->Count)};
}

}  // namespace agent::funcs
