// Version 2 steps: the agent's child group in the unified hierarchy, joining it and its limits.
#include <iostream>

#include "cgroup/fs.h"
#include "cgroup/limits.h"
#include "cgroup/manager.h"
#include "cgroup/paths.h"
#include "file/file.h"
#include "log/log.h"

namespace agent::cgroup {

// Makes controller (e.g. "cpu") available to the children of parent. One controller per write:
// a kernel without one of them (the cpu controller came to version 2 with 4.15) still gets the
// other. While the parent still holds processes the kernel refuses (EBUSY): commands the agent
// started before it moved (top, ss, ps) stay in the old group until they end, within their
// time-outs. Such a refusal is tried again after a pause, as long as busyPauses (shared by the
// controllers of one start) lasts.
bool Manager::enableController(const std::string& parent, const std::string& controller,
                               int& busyPauses) {
  const std::string path = parent + "/cgroup.subtree_control";
  base::Status st = env_.appendControl(path, "+" + controller + "\n");
  while (IsBusy(st) && busyPauses > 0) {
    --busyPauses;
    env_.clock->SleepFor(kBusyPause);
    st = env_.appendControl(path, "+" + controller + "\n");
  }
  if (!st.ok()) {
    log::ERROR("[cgroup][enableController] failed to enable " + controller + ",", st.message());
    return false;
  }
  return true;
}

base::Status Manager::findCGroup2Dir() {
  const std::string& mount = state_.CGroup2Mount;
  if (mount.empty()) return base::Status::Error("cgroup2 is not mount");
  auto text = file::ToString(env_.root.Proc("self/cgroup"));
  if (!text.ok()) return text.status();
  auto rel = ParseUnifiedCGroup(*text);
  if (!rel.ok()) return rel.status();
  auto current = JoinBelow(mount, *rel);
  if (!current.ok()) return current.status();
  // An agent that replaced itself in place already sits in its own group: do not nest another.
  const bool inOwnGroup = *current != mount && BaseName(*current) == kAgentGroup;
  state_.CGroupDirV2 = inOwnGroup ? *current : *current + "/" + kAgentGroup;
  return base::Status::Ok();
}

// Order matters on the unified hierarchy: a group whose cgroup.subtree_control enables
// controllers may not hold processes itself (the root group excepted). The agent therefore
// first leaves its current group for the child, then enables the controllers in the group it
// left, and only then can write the child's cpu.max and memory.max, which appear once the
// controllers are enabled. If the agent cannot join the child, no limit is set.
void Manager::startCGroup2(const std::string& quota, const std::string& memLimit) {
  const std::string& child = state_.CGroupDirV2;
  const std::string parent = DirName(child);
  if (const base::Status st = makeDirs(child); !st.ok()) {
    log::ERRORF("[cgroup][startCGroup2] mkdir %s failed,%s", child.c_str(), st.message().c_str());
    return;
  }
  const std::string pid = std::to_string(env_.pid);
  std::cout << "add pid " << pid << std::endl;
  if (const base::Status st = writeFile(child + "/cgroup.procs", pid); !st.ok()) {
    log::ERROR("[cgroup][startCGroup2] failed to add task,", st.message());
    return;
  }
  int busyPauses = kBusyPauses;
  if (state_.CGroupCpuSwitch && enableController(parent, "cpu", busyPauses)) {
    const std::string max = quota + " " + std::to_string(kCpuPeriodUs);
    if (const base::Status st = writeFile(child + "/cpu.max", max); !st.ok())
      log::ERROR("[cgroup][startCGroup2] failed to set cgroups cpu.max,", st.message());
  }
  if (state_.CGroupMemSwitch && enableController(parent, "memory", busyPauses)) {
    if (const base::Status st = writeFile(child + "/memory.max", memLimit); !st.ok())
      log::ERROR("[cgroup][startCGroup2] failed to set cgroups memory.max,", st.message());
  }
}

}  // namespace agent::cgroup
