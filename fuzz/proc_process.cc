// Fuzz target: what the process collectors read. The first byte picks the input ('0' one
// /proc/<pid>/stat line, '1' a /proc/<pid>/cmdline, '2' a process tree below a fixture root,
// '3' the socket-state summary, '4' a top pass over two readings); the rest is its text. Parts of
// an input are separated by "%%" lines:
//   '2': /proc/<pid>/stat, /proc/<pid>/cmdline, /proc/stat, /proc/meminfo, pid_max;
//   '4': /proc/<pid>/stat of the first and of the second reading, /proc/<pid>/status,
//        /proc/<pid>/cmdline, /proc/meminfo.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "funcs/process_status.h"
#include "host_scratch.h"
#include "sys/command.h"
#include "sys/command_text.h"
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
  const auto parts = SplitParts(input, 5);
  Scratch& s = Scratch::Get();
  s.Write("/proc/4343/fd/0", "");
  s.Write("/proc/4343/stat", parts[0]);
  s.Write("/proc/4343/status", parts[2]);
  s.Write("/proc/4343/cmdline", parts[3]);
  s.Write("/proc/meminfo", parts[4]);
  const sys::ProcReader reader(s.root());
  (void)sys::ParseStatusUid(parts[2]);
  if (auto text = sys::ReadCommandText(reader, 4343);
      text.ok() && text->find('\0') != std::string::npos) {
    std::abort();  // arguments are joined by blanks
  }
  agent::base::SimClock clock;
  auto last = sys::ReadCpuTimes(reader, clock);
  if (!last.ok()) return;
  s.Write("/proc/4343/stat", parts[1]);
  clock.Advance(std::chrono::seconds(60));
  auto rows = sys::Top(last.value(), reader, clock);
  if (rows.ok() && rows->size() > sys::kTopRows) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Scratch::Get().Tick();
  Dispatch(data, size, {pidStat, cmdline, processTree, socketSummary, top});
  return 0;
}
