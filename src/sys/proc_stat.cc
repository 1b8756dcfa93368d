// /proc/stat reader.
#include "sys/proc_stat.h"

#include <cstdio>
#include <vector>

#include "file/file.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

// Turns the text of /proc/stat into one snapshot: CPU lines become entries of a map keyed by their
// label, and four single counters go to fields of their own. ParseProcStat passes each line to
// parseLine, which hands CPU lines on to parseCpuFields. ReadProcStat adds the file read and
// refuses a snapshot without usable all-CPU figures, while ParseProcStat itself returns whatever
// it found. The String functions render the result as text.
CpuUsage parseCpuFields(const std::vector<std::string_view>& f) {
  CpuUsage c;
  uint64_t* slots[] = {&c.User, &c.Nice,    &c.System, &c.Idle, &c.Iowait,
                       &c.Irq,  &c.SoftIrq, &c.Steal,  &c.Guest};
  // Starts at 1 because f[0] is the label.
  for (size_t pos = 1; pos < f.size(); ++pos) {
    uint64_t v = 0;
    if (!ParseU64(f[pos], v)) {
      log::WARN("[funcs][parseCpuFields] strconv.ParseUint failed:", "invalid number",
                std::string(f[pos]));
      // The bad column stays 0 and out of Total, and later columns keep their places because pos
      // still advances.
      continue;
    }
    c.Total += v;
    // Column 9 goes to slots[8], Guest; a tenth column counts in Total only, and the check keeps
    // it from writing past the array.
    if (pos <= 9) *slots[pos - 1] = v;
  }
  return c;
}

void parseLine(std::string_view line, ProcStat& s, std::vector<std::string_view>& f) {
  // Only the CPU lines and four counters are read: the long intr and softirq lines are passed
  // over without being split.
  const std::string_view first = line.substr(0, line.find_first_of(" \t"));
  if (!first.starts_with("cpu") && first != "ctxt" && first != "processes" &&
      first != "procs_running" && first != "procs_blocked") {
    return;
  }
  FieldsInto(line, f);
  // A label without a value leaves its counter at 0, or its CPU out of the map.
  if (f.size() < 2) return;
  if (f[0].size() >= 3 && f[0].substr(0, 3) == "cpu") {
    s.Cpus[std::string(f[0])] = parseCpuFields(f);
    return;
  }
  uint64_t* target = nullptr;
  if (f[0] == "ctxt")
    target = &s.Ctxt;
  else if (f[0] == "processes")
    target = &s.Processes;
  else if (f[0] == "procs_running")
    target = &s.ProcsRunning;
  else if (f[0] == "procs_blocked")
    target = &s.ProcsBlocked;
  // A value that does not parse reads as 0, without a log line, unlike a bad CPU column.
  if (target && !ParseU64(f[1], *target)) *target = 0;
}

}  // namespace

ProcStat ParseProcStat(std::string_view content) {
  ProcStat s;
  // Shared by all lines, so that the word list is not built anew for each one.
  std::vector<std::string_view> f;
  ForEachLine(content, [&](std::string_view line) { parseLine(line, s, f); });
  return s;
}

base::Result<ProcStat> ReadProcStat(const base::Root& root) {
  auto text = file::ToString(root.Proc("stat"));
  if (!text.ok()) {
    log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", text.error());
    return text.status();
  }
  ProcStat s = ParseProcStat(text.value());
  // Every kernel writes the all-CPU line with non-zero counters: a file without one is garbled,
  // and a snapshot of zeros would make the next figures run backwards.
  const auto all = s.Cpus.find("cpu");
  // The first test must come first, as end() cannot be dereferenced. A line whose columns all
  // failed to parse also has Total 0.
  if (all == s.Cpus.end() || all->second.Total == 0) {
    const std::string why = "no \"cpu\" line with counters";
    log::ERROR("[funcs][CurrentProcStat] read /proc/stat failed:", why);
    return base::Status::Error("/proc/stat: " + why);
  }
  return s;
}

std::string String(const CpuUsage& c) {
  // Large enough: ten numbers of at most 20 digits take 200 characters, and the labels fewer than
  // 100.
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{User:%llu, Nice:%llu, System:%llu, Idle:%llu, Iowait:%llu, Irq:%llu, "
                "SoftIrq:%llu, Steal:%llu, Guest:%llu, Total:%llu}",
                (unsigned long long)c.User, (unsigned long long)c.Nice,
                (unsigned long long)c.System, (unsigned long long)c.Idle,
                (unsigned long long)c.Iowait, (unsigned long long)c.Irq,
                (unsigned long long)c.SoftIrq, (unsigned long long)c.Steal,
                (unsigned long long)c.Guest, (unsigned long long)c.Total);
  return buf;
}

std::string String(const ProcStat& s) {
  std::string out = "{Cpus:map[";
  bool first = true;
  // The map orders by text, so cpu10 comes before cpu2.
  for (const auto& [name, c] : s.Cpus) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + String(c);
  }
  out += "], Ctxt:" + std::to_string(s.Ctxt) + ", Processes:" + std::to_string(s.Processes) +
         ", ProcsRunning:" + std::to_string(s.ProcsRunning) +
         ", ProcsBlocking:" + std::to_string(s.ProcsBlocked) + "}";
  return out;
}

}  // namespace agent::sys
