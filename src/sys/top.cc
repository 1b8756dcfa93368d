// Top processes from "top", with descriptor counts and full names from /proc.
#include "sys/top.h"

#include <chrono>
#include <limits>

#include "log/log.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

constexpr std::chrono::seconds kCmdTimeout{5};
constexpr size_t kRowsTried = 5;

// Parses w as a number or logs why not.
bool parseFigure(std::string_view w, double& out) {
  if (ParseDouble(w, out)) return true;
  log::ERROR("[sys][top] strconv.ParseFloat failed:", "parsing \"" + std::string(w) + "\":",
             "invalid syntax");
  return false;
}

// A process id: decimal digits only, so that it is safe to put into a command line.
bool parsePid(std::string_view w, uint32_t& out) {
  uint64_t v = 0;
  if (!ParseU64(w, v) || v == 0 || v > std::numeric_limits<uint32_t>::max()) {
    log::ERROR("[sys][top] strconv.ParseFloat failed:", "parsing \"" + std::string(w) + "\":",
               "invalid pid");
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::vector<TopRow> ParseTopRows(std::string_view text) {
  std::vector<TopRow> rows;
  bool listing = false;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    if (!listing) {
      listing = line.find("PID USER") != std::string_view::npos;
      return;
    }
    if (rows.size() >= kRowsTried) return;
    FieldsInto(line, f);
    if (f.size() < 12 || f[11] == "top") return;
    rows.push_back({std::string(f[0]), std::string(f[1]), std::string(f[8]), std::string(f[9]),
                    std::string(f[11])});
  });
  return rows;
}

std::string FdCountCmd(uint32_t pid) { return "ls -f /proc/" + std::to_string(pid) + "/fd/|wc -l"; }

std::string ProcessNameCmd(uint32_t pid) {
  return "grep 'Name:' /proc/" + std::to_string(pid) + "/status |awk '{print $2}'";
}

std::string postProcessName(const std::string& name, uint32_t pid, const ShellRunner& run) {
  if (!name.ends_with('+')) return name;
  const std::string cmd = ProcessNameCmd(pid);
  auto out = CheckRun(run(cmd, kCmdTimeout), "postProcessName", cmd);
  if (!out.ok()) return name;
  std::string full;
  for (char c : out.value()) {
    if (c != '\n' && c != '\r') full += c;
  }
  return full.empty() ? name : full;
}

base::Result<std::vector<TopUsage>> Top(const ShellRunner& run) {
  auto listing = CheckRun(run(kTopCmd, kCmdTimeout), "Top", kTopCmd);
  if (!listing.ok()) return listing.status();
  std::vector<TopUsage> out;
  for (const TopRow& row : ParseTopRows(listing.value())) {
    TopUsage u;
    if (!parsePid(row.Pid, u.Pid)) continue;
    const std::string cmd = FdCountCmd(u.Pid);
    auto files = CheckRun(run(cmd, kCmdTimeout), "Top", cmd);
    if (!files.ok()) continue;
    if (!parseFigure(TrimSpace(files.value()), u.File) || !parseFigure(row.Cpu, u.Cpu) ||
        !parseFigure(row.Mem, u.Mem)) {
      continue;
    }
    u.Process = postProcessName(row.Command, u.Pid, run);
    u.User = row.User;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace agent::sys
