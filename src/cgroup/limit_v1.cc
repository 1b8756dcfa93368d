// Version 1 steps: the agent's group in the cpu and memory hierarchies, its limits and joining.
#include <iostream>

#include "cgroup/fs.h"
#include "cgroup/manager.h"
#include "log/log.h"

namespace agent::cgroup {

// Writes the version 1 limits and then moves a process into the limited groups. StartCGroup calls
// LimitCpu and LimitMem for the limits that are wanted and AddTask last, so the values are
// attempted before the process joins. None of these steps returns a status: a failure is logged
// and ends that step, and the caller goes on to the next.
void Manager::LimitCpu(const std::string& dir, const std::string& period,
                       const std::string& quota) {
  if (const base::Status st = makeDirs(dir); !st.ok()) {
    log::ERRORF("[cgroup][LimitCpu] mkdir %s failed,%s", dir.c_str(), st.message().c_str());
    return;
  }
  if (const base::Status st = writeFile(dir + "/cpu.cfs_period_us", period); !st.ok()) {
    log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_period_us,", st.message());
    return;
  }
  // Reached only once the period is written, because the quota has meaning only relative to it:
  // 50000 of 100000 is half of one CPU.
  if (const base::Status st = writeFile(dir + "/cpu.cfs_quota_us", quota); !st.ok())
    log::ERROR("[cgroup][LimitCpu] failed to set cgroups cpu.cfs_quota_us,", st.message());
}

void Manager::LimitMem(const std::string& dir, const std::string& limit) {
  if (const base::Status st = makeDirs(dir); !st.ok()) {
    log::ERRORF("[cgroup][LimitMem] mkdir %s failed,%s", dir.c_str(), st.message().c_str());
    return;
  }
  if (const base::Status st = writeFile(dir + "/memory.limit_in_bytes", limit); !st.ok())
    log::ERROR("[cgroup][LimitMem] failed to set cgroups memory.limit_in_bytes,", st.message());
}

void Manager::AddTask(const std::string& pid) {
  std::cout << "add pid " << pid << std::endl;
  if (state_.CGroupCpuSwitch) {
    if (const base::Status st = writeFile(state_.CGroupDirCpu + "/cgroup.procs", pid); !st.ok()) {
      log::ERROR("[cgroup][AddTask] failed to add cpu tasks,", st.message());
      // A failed cpu join skips the memory join too, although the two hierarchies are separate.
      return;
    }
  }
  if (state_.CGroupMemSwitch) {
    if (const base::Status st = writeFile(state_.CGroupDirMem + "/cgroup.procs", pid); !st.ok())
      log::ERROR("[cgroup][AddTask] failed to add memory tasks,", st.message());
  }
}

}  // namespace agent::cgroup
