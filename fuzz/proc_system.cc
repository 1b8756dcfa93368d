// Fuzz target: the system-wide /proc files the collectors parse. The first byte picks the file
// ('0' stat, '1' meminfo, '2' loadavg, '3' net/dev, '4' diskstats, '5' mounts); the rest is its
// text. Parts of an input are separated by "%%" lines: net/dev then a link speed, the kernel
// release then diskstats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "host_scratch.h"
#include "sys/diskstats.h"
#include "sys/loadavg.h"
#include "sys/meminfo.h"
#include "sys/mounts.h"
#include "sys/net_dev.h"
#include "sys/proc_stat.h"
#include "sys/text.h"

namespace {

using agent::fuzz::Dispatch;
using agent::fuzz::Scratch;
using agent::fuzz::SplitParts;
namespace sys = agent::sys;

void procStat(std::string_view text) {
  const sys::ProcStat s = sys::ParseProcStat(text);
  (void)sys::String(s);
}

void memInfo(std::string_view text) {
  const sys::Mem m = sys::ParseMemInfo(text);
  if (m.SwapUsed > m.SwapTotal) std::abort();
}

void loadAvg(std::string_view text) { (void)sys::ParseLoadAvg(text); }

void netDev(std::string_view input) {
  const auto parts = SplitParts(input, 2);
  auto all = sys::ParseNetDev(parts[0], {});
  auto some = sys::ParseNetDev(parts[0], {"eth", "lo"});
  if (all.ok() && some.ok() && some->size() > all->size()) std::abort();
  int64_t speed = 0;
  if (!sys::ParseI64(sys::TrimSpace(parts[1]), speed)) speed = 0;
  if (all.ok()) {
    for (sys::NetIf& n : *all) sys::ApplySpeed(n, speed);
  }
  // The reader over a root: the same text with the speed files of eth0 and lo.
  Scratch& s = Scratch::Get();
  s.Write("/proc/net/dev", parts[0]);
  const agent::base::SimClock clock;
  (void)sys::NetIfs(s.root(), {}, clock);
}

void diskStats(std::string_view input) {
  const auto parts = SplitParts(input, 2);
  const agent::base::Clock::TimePoint ts(std::chrono::seconds(1'700'000'000));
  auto list = sys::ParseDiskStats(parts[1], parts[0], ts);
  if (list.ok()) {
    for (const sys::DiskStats& d : *list) {
      if (d.Device.empty()) std::abort();
    }
  }
}

void mounts(std::string_view text) {
  static const agent::config::FileSysConfig lists = [] {
    agent::config::FileSysConfig c;
    c.FileSystem.WhiteList = {"ext[234]", "xfs", "btrfs"};
    c.FileSystem.BlackList = {"^tmpfs$"};
    c.MountDevice.WhiteList = {"^/dev/"};
    c.MountDevice.BlackList = {"loop[0-9]+"};
    c.MountPoint.WhiteList = {"^/$", "^/data"};
    c.MountPoint.BlackList = {"^/(proc|sys|run)"};
    return c;
  }();
  for (const sys::MountEntry& e : sys::ParseMounts(text, lists)) {
    if (sys::UnescapeMountPoint(e.MountPoint).size() > e.MountPoint.size()) std::abort();
  }
  if (sys::UnescapeMountPoint(text).size() > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Scratch& s = Scratch::Get();
  s.Tick();
  static const bool once = [&] {
    s.Write("/sys/class/net/eth0/speed", "1000\n");
    s.Write("/sys/class/net/lo/speed", "-1\n");
    return true;
  }();
  (void)once;
  Dispatch(data, size, {procStat, memInfo, loadAvg, netDev, diskStats, mounts});
  return 0;
}
