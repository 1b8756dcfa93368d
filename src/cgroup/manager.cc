// Start-up steps shared by both hierarchies: the switches, finding the mounts, the pauses, the
// priority and removing what an earlier run left behind.
#include "cgroup/manager.h"

#include <chrono>
#include <iostream>

#include "cgroup/fs.h"
#include "cgroup/limits.h"
#include "cgroup/paths.h"
#include "file/file.h"
#include "log/log.h"
#include "log/plain.h"

namespace agent::cgroup {
namespace {

// Gives the previous agent process time to be gone from its groups before they are touched.
constexpr std::chrono::seconds kSettle{2};

}  // namespace

// Starts from the configuration alone and then lets the kernel release override it. StartCGroup
// reads the switches, so this must run first: in a fresh state both are false, and StartCGroup
// would then set only the priority.
void Manager::SetCGroupSwitch(const config::LimitConfig& limit) {
  state_.CGroupCpuSwitch = !limit.CpuDisable;
  state_.CGroupMemSwitch = !limit.MemoryDisable;
  state_.ReleaseVersion.clear();
  auto release = env_.uname();
  if (!release.ok()) {
    log::ERRORF("[cgroup][SetCGroupSwitch] Get uname info error: %s\n", release.error().c_str());
    return;
  }
  // Keeps the text before the first NUL byte; without one, find returns npos and substr keeps it
  // whole.
  state_.ReleaseVersion = release->substr(0, release->find('\0'));
  const char* version = state_.ReleaseVersion.c_str();
  // CPU bandwidth control (cpu.cfs_quota_us) came with 3.2: 2.6 kernels run without cgroups.
  if (state_.ReleaseVersion.starts_with("2.6")) {
    state_.CGroupCpuSwitch = false;
    state_.CGroupMemSwitch = false;
    PLOGF("[cgroup][SetCGroupSwitch] cgroup is off, release version: %s\n", version);
  } else {
    PLOGF("[cgroup][SetCGroupSwitch] cgroup is on, release version: %s\n", version);
  }
}

// Returns at the first version 1 line. A unified mount met on the way stays in a local and reaches
// CGroup2Mount only after the whole table was read without a version 1 mount, so version 1 wins
// even when the cgroup2 line comes first.
base::Status Manager::findCGroupsMountPoint() {
  state_.CGroup2Mount.clear();
  file::LineReader in(env_.root.Proc("self/mounts"));
  if (!in.status().ok()) {
    log::ERROR("[cgroup][findCGroupsMountPoint] read /proc/self/mounts failed:",
               in.status().message());
    return in.status();
  }
  std::string line, unified;
  for (;;) {
    auto more = in.ReadLine(line);
    if (!more.ok()) {
      log::ERROR("[cgroup][findCGroupsMountPoint] readline /proc/self/mounts failed:",
                 more.error());
      return more.status();
    }
    if (!*more) break;
    auto m = ParseMountLine(line);
    // A line too short to parse is skipped and does not fail the look-up.
    if (!m.ok()) continue;
    if (m->type == "cgroup") {
      // The hierarchies are mounted side by side, so any one of them gives the directory.
      state_.CGroupDir = env_.root.Path(DirName(m->point));
      // With "/" as root, a first match at "/sys/fs/cgroup/memory" still gives
      // "/sys/fs/cgroup/cpu/" plus the group name here.
      state_.CGroupDirCpu = state_.CGroupDir + "/cpu/" + kAgentGroup;
      state_.CGroupDirMem = state_.CGroupDir + "/memory/" + kAgentGroup;
      return base::Status::Ok();
    }
    if (m->type == "cgroup2" && unified.empty()) unified = env_.root.Path(m->point);
  }
  state_.CGroup2Mount = unified;
  return base::Status::Error("cgroup is not mount");
}

// Version 2 is tried only when the version 1 look-up left CGroup2Mount set. A read error leaves it
// empty, so that case goes straight to 0 with the read error logged.
int Manager::locate(const char* function) {
  const base::Status v1 = findCGroupsMountPoint();
  if (v1.ok()) return 1;
  const std::string prefix = std::string("[cgroup][") + function + "]";
  if (!state_.CGroup2Mount.empty()) {
    const base::Status v2 = findCGroup2Dir();
    if (v2.ok()) return 2;
    log::ERROR(prefix + " cgroup2 is mounted but not usable,", v2.message());
  }
  log::ERROR(prefix + " start cgroup failed,", v1.message());
  return 0;
}

// Takes the paths from its own call to locate, so it needs no earlier look-up.
void Manager::DeleteCGroupsMountPoint() {
  env_.clock->SleepFor(kSettle);
  switch (locate("deleteCGroupsMountPoint")) {
    case 1:
      removeFile(state_.CGroupDirCpu);
      removeFile(state_.CGroupDirMem);
      break;
    case 2:
      removeFile(state_.CGroupDirV2);
      break;
    default:
      break;
  }
}

int64_t Manager::memoryLimit(uint64_t memTotalKb, int32_t memoryMiB) {
  const int64_t bytes = MemoryLimitBytes(memoryMiB, memTotalKb);
  const auto total = static_cast<unsigned long long>(memTotalKb);
  // With an unknown total neither log line below would be true, so the limit is returned without
  // one.
  if (memTotalKb == 0) return bytes;
  // Must stay the same comparison as in MemoryLimitBytes, or the log would name a limit other than
  // the one returned. Exactly 133169152 kB still follows the setting, so 512 MiB gives 536870912.
  if (memTotalKb <= kBigHostKb) {
    log::INFOF("[cgroup][StartCGroup] Memory <= 127GB, %llu, set cgroup limit memory as %lld\n",
               total, static_cast<long long>(bytes));
  } else {
    log::INFOF("[cgroup][StartCGroup] Memory > 127GB, %llu, set cgroup limit memory as 1GB\n",
               total);
  }
  return bytes;
}

void Manager::StartCGroup(uint64_t memTotalKb, const config::LimitConfig& limit) {
  env_.clock->SleepFor(kSettle);
  // Comes before the switch test, so the priority is raised even when both limits are off.
  SetPriority(env_.pid, -5);
  if (!state_.CGroupCpuSwitch && !state_.CGroupMemSwitch) return;
  const int version = locate("StartCGroup");
  if (version == 0) return;
  // A limit.Cpu of 50 gives "50000", half of the 100000 period; 0 gives the minimum "1000", one
  // percent of a CPU.
  const std::string quota = std::to_string(CpuQuotaUs(limit.Cpu));
  if (version == 2) {
    log::INFOF("[cgroup][StartCGroup] use cgroup2, dir: %s\n", state_.CGroupDirV2.c_str());
    std::string memLimit;
    // When memory is not wanted the text stays empty, which is harmless because startCGroup2 tests
    // the same switch before using it.
    if (state_.CGroupMemSwitch) memLimit = std::to_string(memoryLimit(memTotalKb, limit.Memory));
    startCGroup2(quota, memLimit);
    return;
  }
  if (state_.CGroupCpuSwitch) LimitCpu(state_.CGroupDirCpu, std::to_string(kCpuPeriodUs), quota);
  if (state_.CGroupMemSwitch)
    LimitMem(state_.CGroupDirMem, std::to_string(memoryLimit(memTotalKb, limit.Memory)));
  AddTask(std::to_string(env_.pid));
}

void Manager::SetPriority(int pid, int nice) {
  const base::Status st = env_.setPriority(pid, nice);
  if (!st.ok()) {
    log::ERRORF("[cgroup][SetPriority] set nice error:%s\n", st.message().c_str());
    return;
  }
  log::INFOF("[cgroup][SetPriority] succeed to set nice: %d\n", nice);
}

void Manager::removeFile(const std::string& path) {
  // Having nothing to remove is not an error and is not logged. A dangling link counts as
  // existing, so it goes on to removeDir, which fails on it.
  if (!pathExists(path)) return;
  // On cgroupfs an empty group's control files vanish with it; a group that still holds a
  // process, or a directory that is not a group, stays and is reported.
  const base::Status st = removeDir(path);
  if (!st.ok()) {
    log::ERRORF("[cgroup][removeFile]  remove file err: %s\n", st.message().c_str());
    std::cout << "[cgroup] remove file err: " << st.message() << std::endl;
    return;
  }
  PLOGF("[cgroup][removeFile] remove file: %s\n", path.c_str());
}

}  // namespace agent::cgroup
