// Process metrics from /proc/self: stat, limits, fd and the boot time of /proc/stat.
#include "metrics/process_collector.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace agent::metrics {
namespace {

// Turns the process's own entries under /proc into metric families. Collect reads the sources anew
// on each call, hands the file texts to the parsers and converts kernel units with the tick rate
// and page size fixed at construction. The parsers see only text and return an error instead of
// partial values. Collect answers an error by leaving out the families that depend on it, so an
// unreadable limits file does not hide the memory figures.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // Reads to the end of the stream instead of asking for the size, because files under /proc
  // commonly report a size of 0.
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Succeeds only if the whole text is a number that fits T: "12" passes, while "12kB", " 12" and an
// empty text fail. Use v only after a true result, since "12kB" still stores 12.
template <typename T>
bool parseNumber(std::string_view s, T& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Splits s at runs of blanks and tabs.
std::vector<std::string_view> fields(std::string_view s) {
  // The pieces are views into s and are valid only as long as its storage.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    // Trailing separators leave i equal to start; without this check "7 8\n" would give a third,
    // empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

void addFamily(std::vector<FamilyText>& out, const char* name, const char* type, const char* help,
               double value) {
  FamilyText f{name, {}};
  AppendFamilyHeader(f.text, name, help, type);
  f.text += name;
  f.text += ' ';
  AppendSampleValue(f.text, value);
  f.text += '\n';
  out.push_back(std::move(f));
}

}  // namespace

base::Result<ProcSelfStat> ParseProcSelfStat(std::string_view line) {
  // The last parenthesis ends the command, whose name may contain others: in "7 (a) b) S 1" the
  // fields begin at S.
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return base::Result<ProcSelfStat>::Error("stat: no command");
  // After the command: state(3) ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime(14) stime(15) cutime cstime priority nice num_threads itrealvalue
  // starttime(22) vsize(23) rss(24).
  const std::vector<std::string_view> f = fields(line.substr(close + 1));
  // stat fields are numbered from 1 and the split begins at field 3, so field n is f[n - 3]: utime
  // (14) is f[11] and rss (24) is f[21], which needs at least 22 pieces.
  if (f.size() < 22) return base::Result<ProcSelfStat>::Error("stat: too few fields");
  ProcSelfStat st;
  if (!parseNumber(f[11], st.utime) || !parseNumber(f[12], st.stime) ||
      !parseNumber(f[19], st.starttime) || !parseNumber(f[20], st.vsize) ||
      !parseNumber(f[21], st.rss)) {
    return base::Result<ProcSelfStat>::Error("stat: bad number");
  }
  return st;
}

base::Result<double> ParseMaxOpenFiles(std::string_view limits) {
  constexpr std::string_view kKey = "Max open files";
  size_t pos = 0;
  while (pos < limits.size()) {
    size_t end = limits.find('\n', pos);
    if (end == std::string_view::npos) end = limits.size();
    const std::string_view line = limits.substr(pos, end - pos);
    // Advanced before the continue below, so each pass makes progress. A last line without a line
    // feed puts pos past the end and stops the loop.
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    // The key itself contains blanks, so it is cut off before splitting. The soft limit comes
    // first: "Max open files 1024 4096 files" gives 1024.
    const std::vector<std::string_view> f = fields(line.substr(kKey.size()));
    if (f.empty()) break;
    if (f[0] == "unlimited") return std::numeric_limits<double>::infinity();
    uint64_t v = 0;
    if (!parseNumber(f[0], v)) break;
    return static_cast<double>(v);
  }
  return base::Result<double>::Error("limits: no \"Max open files\" line");
}

base::Result<uint64_t> ParseBootTime(std::string_view stat) {
  size_t pos = 0;
  while (pos < stat.size()) {
    size_t end = stat.find('\n', pos);
    if (end == std::string_view::npos) end = stat.size();
    const std::string_view line = stat.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("btime ")) continue;
    const std::vector<std::string_view> f = fields(line.substr(6));
    uint64_t v = 0;
    // Exactly one number must follow the key; otherwise the search ends in the error below.
    if (f.size() == 1 && parseNumber(f[0], v)) return v;
    break;
  }
  return base::Result<uint64_t>::Error("stat: no btime line");
}

// Both factors are kept as doubles so that the divisions in Collect keep fractions: 250 ticks at
// 100 per second are 2.5 seconds.
ProcessCollector::ProcessCollector(base::Root root, long ticks_per_second, long page_size)
    : root_(std::move(root)),
      ticks_(static_cast<double>(ticks_per_second > 0 ? ticks_per_second : sysconf(_SC_CLK_TCK))),
      page_size_(static_cast<double>(page_size > 0 ? page_size : sysconf(_SC_PAGESIZE))) {}

// Must name each family Collect can emit, because the registry detects clashes from this list and
// not from the output.
std::vector<std::string> ProcessCollector::FamilyNames() const {
  return {"process_cpu_seconds_total",
          "process_open_fds",
          "process_max_fds",
          "process_virtual_memory_bytes",
          "process_resident_memory_bytes",
          "process_start_time_seconds"};
}

void ProcessCollector::Collect(std::vector<FamilyText>& out) const {
  std::string text;
  if (readFile(root_.Proc("self/stat"), text)) {
    if (auto st = ParseProcSelfStat(text); st.ok()) {
      addFamily(out, "process_cpu_seconds_total", "counter",
                "Total user and system CPU time spent in seconds.",
                static_cast<double>(st->utime + st->stime) / ticks_);
      addFamily(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                static_cast<double>(st->vsize));
      addFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                static_cast<double>(st->rss) * page_size_);
      // starttime counts from boot, so the boot time is needed as well: boot at 1000 plus 250
      // ticks at 100 per second gives 1002.5.
      std::string proc_stat;
      if (readFile(root_.Proc("stat"), proc_stat)) {
        if (auto boot = ParseBootTime(proc_stat); boot.ok()) {
          addFamily(out, "process_start_time_seconds", "gauge",
                    "Start time of the process since unix epoch in seconds.",
                    static_cast<double>(*boot) + static_cast<double>(st->starttime) / ticks_);
        }
      }
    }
  }
  // The error_code overloads report failure without throwing. On a live /proc the count includes
  // the descriptor this iteration itself holds open.
  std::error_code ec;
  std::filesystem::directory_iterator it(root_.Proc("self/fd"), ec);
  if (!ec) {
    double n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++n;
    }
    // A failed increment turns the iterator into the end iterator, so the loop may end without
    // reaching its inner check. Testing again here keeps a partial count from being exposed.
    if (!ec) addFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.", n);
  }
  if (readFile(root_.Proc("self/limits"), text)) {
    if (auto max = ParseMaxOpenFiles(text); max.ok()) {
      addFamily(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", *max);
    }
  }
}

}  // namespace agent::metrics
