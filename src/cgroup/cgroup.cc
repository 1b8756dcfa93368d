// The process-wide cgroup state and the start-up entry points over it.
#include "cgroup/cgroup.h"

#include "cgroup/manager.h"
#include "config/config.h"

namespace agent::cgroup {

CGroupState& ProcessState() {
  static CGroupState state;
  return state;
}

void SetCGroupSwitch() { Manager(ProcessState(), {}).SetCGroupSwitch(config::Get()->Limit); }

void DeleteCGroupsMountPoint() { Manager(ProcessState(), {}).DeleteCGroupsMountPoint(); }

void StartCGroup(uint64_t memTotalKb) {
  Manager(ProcessState(), {}).StartCGroup(memTotalKb, config::Get()->Limit);
}

std::string ReleaseVersion() { return ProcessState().ReleaseVersion; }

}  // namespace agent::cgroup
