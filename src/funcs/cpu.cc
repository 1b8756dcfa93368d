// CPU collector and its /proc/stat history.
#include "funcs/cpu.h"

#include <cmath>
#include <mutex>

#include "define/catalogue.h"
#include "define/metric_value.h"
#include "funcs/figure_row.h"
#include "log/log.h"

namespace agent::funcs {
namespace {

// Turns successive /proc/stat readings into percentages of the ticks that passed between them.
// UpdateCpuStat reads a snapshot and pushes it into a CpuHistory; CpuMetrics later takes the
// computed lines from that history, sets the gauges and builds the samples, so it needs two
// successful updates before it has anything to report. The two snapshots are the shared state:
// Push changes them under the exclusive lock, while the readers compute or copy under the same
// lock and hand back values, not pointers.
double delta(uint64_t now, uint64_t prev) { return static_cast<double>(now - prev); }

// Each figure is its counter's share of the Total difference: if Total grew by 200 and Idle by
// 150, Usage is 100 * (200 - 150) / 200 = 25 and Idle is 75. The arithmetic is in doubles, so two
// equal readings give 0 / 0, which is NaN, instead of an integer division trap; CpuMetrics filters
// that out.
CpuFigures compute(const sys::CpuUsage& n, const sys::CpuUsage& p) {
  const double total = delta(n.Total, p.Total);
  CpuFigures f;
  f.Usage = 100 * (total - delta(n.Idle, p.Idle)) / total;
  f.Idle = 100 * delta(n.Idle, p.Idle) / total;
  // Iowait can go down between readings, and the unsigned subtraction in delta would then wrap to
  // a huge number, so a fall is reported as 0.
  if (p.Iowait > n.Iowait) {
    log::WARN(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait");
    f.Iowait = 0;
  } else {
    f.Iowait = 100 * delta(n.Iowait, p.Iowait) / total;
  }
  f.Irq = 100 * delta(n.Irq, p.Irq) / total;
  f.SoftIrq = 100 * delta(n.SoftIrq, p.SoftIrq) / total;
  f.User = 100 * delta(n.User, p.User) / total;
  f.Nice = 100 * delta(n.Nice, p.Nice) / total;
  f.System = 100 * delta(n.System, p.System) / total;
  f.Steal = 100 * delta(n.Steal, p.Steal) / total;
  f.Guest = 100 * delta(n.Guest, p.Guest) / total;
  return f;
}

bool anyNaN(const CpuFigures& f) {
  for (double v :
       {f.Usage, f.Idle, f.Iowait, f.Irq, f.SoftIrq, f.User, f.Nice, f.System, f.Steal, f.Guest}) {
    if (std::isnan(v)) return true;
  }
  return false;
}

}  // namespace

void CpuHistory::Push(sys::ProcStat snap) {
  auto fresh = std::make_shared<sys::ProcStat>(std::move(snap));
  std::unique_lock lock(psLock_);
  // The correction below needs two older snapshots, because it moves a reading from the oldest one
  // forward.
  if (hist_[0] && hist_[1]) {
    for (auto& [name, n] : fresh->Cpus) {
      auto p0 = hist_[0]->Cpus.find(name);
      auto p1 = hist_[1]->Cpus.find(name);
      if (p0 == hist_[0]->Cpus.end() || p1 == hist_[1]->Cpus.end()) continue;
      // With Totals of 100 and 150 in the history and 150 again in the fresh snapshot, n takes
      // over the old 150 reading and the newest slot takes the 100 one, so after the shift the
      // pair is 150 and 100 again. Without this the interval would be empty and the figures NaN. n
      // must be assigned first, before p0 is overwritten.
      if (n.Total == p0->second.Total) {
        n = p0->second;
        p0->second = p1->second;
      }
    }
  }
  // The older slot is filled before the newest is replaced; the reverse order would lose the
  // previous snapshot.
  hist_[1] = std::move(hist_[0]);
  hist_[0] = std::move(fresh);
}

bool CpuHistory::Prepared() const {
  std::shared_lock lock(psLock_);
  // Push fills slot 0 first and shifts from there, so a filled slot 1 implies a filled slot 0.
  return hist_[1] != nullptr;
}

std::array<std::optional<sys::ProcStat>, 2> CpuHistory::Snapshots() const {
  std::unique_lock lock(psLock_);
  std::array<std::optional<sys::ProcStat>, 2> out;
  for (size_t i = 0; i < 2; ++i) {
    // Copies the snapshot itself, not the pointer, because a later Push may edit the stored one in
    // place.
    if (hist_[i]) out[i] = *hist_[i];
  }
  return out;
}

std::vector<CpuHistory::Line> CpuHistory::Lines() const {
  std::vector<Line> out;
  std::shared_lock lock(psLock_);
  if (!hist_[1]) return out;
  out.reserve(hist_[0]->Cpus.size());
  for (const auto& [name, n] : hist_[0]->Cpus) {
    Line l{name, n.Total, std::nullopt};
    auto p = hist_[1]->Cpus.find(name);
    if (p != hist_[1]->Cpus.end()) l.figures = compute(n, p->second);
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<CpuFigures> CpuHistory::Figures(const std::string& cpu) const {
  std::shared_lock lock(psLock_);
  if (!hist_[0]) return std::nullopt;
  auto n = hist_[0]->Cpus.find(cpu);
  if (n == hist_[0]->Cpus.end()) return std::nullopt;
  // With a single snapshot the reading is paired with itself, so each figure comes out as NaN.
  if (!hist_[1]) return compute(n->second, n->second);
  // A CPU that came online since the older snapshot is left out until both readings exist.
  auto p = hist_[1]->Cpus.find(cpu);
  if (p == hist_[1]->Cpus.end()) return std::nullopt;
  return compute(n->second, p->second);
}

namespace {

// Each figure of a CPU line: its sample (in this order), its gauge and its place in CpuFigures.
const FigureRow<CpuFigures> kCpuRows[] = {
    {define::CpuUsage, &metrics::GaugeSet::cpu_usage, &CpuFigures::Usage},
    {define::CpuIoWait, &metrics::GaugeSet::cpu_iowait, &CpuFigures::Iowait},
    {define::CpuIrq, &metrics::GaugeSet::cpu_irq, &CpuFigures::Irq},
    {define::CpuSoftIrq, &metrics::GaugeSet::cpu_softirq, &CpuFigures::SoftIrq},
    {define::CpuIdle, &metrics::GaugeSet::cpu_idle, &CpuFigures::Idle},
    {define::CpuUser, &metrics::GaugeSet::cpu_user, &CpuFigures::User},
    {define::CpuNice, &metrics::GaugeSet::cpu_nice, &CpuFigures::Nice},
    {define::CpuSystem, &metrics::GaugeSet::cpu_system, &CpuFigures::System},
    {define::CpuSteal, &metrics::GaugeSet::cpu_steal, &CpuFigures::Steal},
    {define::CpuGuest, &metrics::GaugeSet::cpu_guest, &CpuFigures::Guest},
};

}  // namespace

base::Result<sys::ProcStat> CurrentProcStat(const base::Root& root) {
  return sys::ReadProcStat(root);
}

base::Status UpdateCpuStat(CpuHistory& history, const base::Root& root) {
  auto snap = CurrentProcStat(root);
  if (!snap.ok()) return snap.status();
  history.Push(std::move(snap).value());
  return base::Status::Ok();
}

Items CpuMetrics(const CpuHistory& history, metrics::GaugeSet& gauges) {
  std::vector<define::MetricValue> out;
  const auto lines = history.Lines();
  // An engaged but empty list: having too little history yet is not reported as a failure.
  if (lines.empty()) return out;
  int64_t c50 = 0, c70 = 0, c85 = 0, c90 = 0;
  for (const auto& [name, total, f] : lines) {
    // A CPU that came online since the older snapshot is left out until both readings exist.
    if (!f) continue;
    // The figures share one divisor, so a single NaN discards the whole line before it reaches a
    // gauge, a count or a sample.
    if (anyNaN(*f)) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: %s, total: %llu \n", name.c_str(),
                  static_cast<unsigned long long>(total));
      continue;
    }
    // The "cpu" line sums up all processors; it gets samples of its own but must not be counted as
    // one more CPU over a threshold.
    if (name != "cpu") {
      // The thresholds are cumulative: a CPU at 87 percent adds one to c50, c70 and c85, but not
      // to c90.
      c50 += f->SoftIrq >= 50;
      c70 += f->SoftIrq >= 70;
      c85 += f->SoftIrq >= 85;
      c90 += f->SoftIrq >= 90;
    }
    const std::vector<std::string> tags{"cpu=" + name};
    for (const auto& row : kCpuRows) {
      (gauges.*row.gauge).WithLabels({name}).Set((*f).*row.value);
      out.push_back(define::NewMetricValue(row.entry.Name, "gauge", tags, (*f).*row.value));
    }
  }
  const std::pair<const define::Metric&, int64_t> counts[] = {{define::CpuSoftIrqHigher50, c50},
                                                              {define::CpuSoftIrqHigher70, c70},
                                                              {define::CpuSoftIrqHigher85, c85},
                                                              {define::CpuSoftIrqHigher90, c90}};
  for (const auto& [entry, value] : counts) {
    out.push_back(define::NewMetricValue(entry.Name, "gauge", {}, static_cast<double>(value)));
  }
  return out;
}

}  // namespace agent::funcs
