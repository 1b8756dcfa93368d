// Fuzz target: what the process collectors read. The first byte picks the input ('0' one
// /proc/<pid>/stat line, '1' a /proc/<pid>/cmdline, '2' a process tree below a fixture root,
// '3' the socket-state summary, '4' top's listing); the rest is its text. Parts of an input are
// separated by "%%" lines:
//   '2': /proc/<pid>/stat, /proc/<pid>/cmdline, /proc/stat, /proc/meminfo, pid_max;
//   '4': top's listing, the descriptor count, the process name read for a cut name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/process_status.h"
#include "host_scratch.h"
#include "sys/command.h"
#include "sys/process.h"
#include "sys/process_count.h"
#include "sys/socket_stat.h"
#include "sys/top.h"

namespace {

using agent::fuzz::Dispatch;
using agent::fuzz::Scratch;
using agent::fuzz::SplitParts;
namespace sys = agent::sys;

void pidStat(std::string_view line) {
  auto st = sys::ParsePidStat(line);
  if (st.ok() && st->Name.size() > line.size()) std::abort();
}

void cmdline(std::string_view text) {
  // The arguments joined with NULs again give the text without its trailing NUL.
  const auto args = sys::ParseCmdline(text);
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += '\0';
    joined += args[i];
  }
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (joined != text) std::abort();
}

void processTree(std::string_view input) {
  const auto parts = SplitParts(input, 5);
  Scratch& s = Scratch::Get();
  static const bool dirs = [&] {
    s.WriteOnDisk("/proc/4242/fd/0", "");
    s.WriteOnDisk("/proc/4242/task/4242/stat", "");
    return true;
  }();
  (void)dirs;
  s.Write("/proc/4242/stat", parts[0]);
  s.Write("/proc/4242/cmdline", parts[1]);
  s.Write("/proc/stat", parts[2]);
  s.Write("/proc/meminfo", parts[3]);
  s.Write("/proc/sys/kernel/pid_max", parts[4]);
  const sys::ProcReader reader(s.root());  // a new one: the boot time is read once per reader
  (void)reader.Cmdline(4242);
  (void)reader.NumFds(4242);
  (void)reader.Tasks(4242);
  if (auto st = reader.Stat(4242); st.ok()) {
    (void)reader.CreateTimeMs(*st);
    (void)reader.MemoryPercent(*st);
    (void)sys::ProcReader::CpuSeconds(*st);
    (void)reader.RssBytes(*st);
  }
  (void)agent::funcs::ProcessStatus(reader);
  (void)sys::ProcessPercentThread(s.root());
}

void socketSummary(std::string_view text) {
  const auto counts = sys::ParseSocketStatSummary(text);
  if (counts.size() != 3) std::abort();
  const std::string out(text);
  const sys::ShellRunner run = [&](const std::string&, std::chrono::milliseconds) {
    return sys::CommandResult{out, {}, false};
  };
  (void)sys::SocketStatSummary(run);
}

void top(std::string_view input) {
  const auto rows = sys::ParseTopRows(input);
  if (rows.size() > 5) std::abort();
  const auto parts = SplitParts(input, 3);
  const std::string listing(parts[0]), fds(parts[1]), name(parts[2]);
  const sys::ShellRunner run = [&](const std::string& cmd, std::chrono::milliseconds) {
    if (cmd == sys::kTopCmd) return sys::CommandResult{listing, {}, false};
    if (cmd.starts_with("ls ")) return sys::CommandResult{fds, {}, false};
    return sys::CommandResult{name, {}, false};
  };
  (void)sys::Top(run);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Scratch::Get().Tick();
  Dispatch(data, size, {pidStat, cmdline, processTree, socketSummary, top});
  return 0;
}
