// The agent's own resource limits: control groups for CPU time and memory (version 1, or the
// unified version 2 hierarchy when no version 1 one is mounted) and a raised scheduling priority.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "cgroup/env.h"
#include "cgroup/state.h"
#include "config/config.h"

namespace agent::cgroup {

// Runs the cgroup steps of start-up on a state record and an environment. Every failure is
// logged and leaves the agent running without that limit; nothing here ends the process.
// Not thread-safe: one start-up thread drives it.
class Manager {
 public:
  // How often, and after what pause, enabling a controller is tried again while the group the
  // agent left still holds processes: in all, longer than the commands' 5-second time-outs.
  static constexpr int kBusyPauses = 10;
  static constexpr std::chrono::seconds kBusyPause{1};

  // state must outlive the manager.
  Manager(CGroupState& state, CGroupEnv env) : state_(state), env_(std::move(env)) {}

  // Decides which limits are wanted from limit and the kernel release, and records the release.
  // A 2.6 kernel never uses cgroups. When uname fails, the switches follow limit alone and
  // ReleaseVersion stays empty.
  void SetCGroupSwitch(const config::LimitConfig& limit);

  // Finds the first version 1 cgroup mount in /proc/self/mounts and sets CGroupDir,
  // CGroupDirCpu and CGroupDirMem from it. Fails with "cgroup is not mount" when there is none
  // (then CGroup2Mount names the unified mount, if any), or with the read error.
  base::Status findCGroupsMountPoint();

  // After a 2-second pause, removes the agent's cgroup directories left by an earlier run, when
  // they are empty. Runs whatever the switches say.
  void DeleteCGroupsMountPoint();

  // After a 2-second pause: raises the agent's priority (nice -5), then, when a limit is wanted,
  // creates the agent's cgroups, writes the limits from limit and moves the agent into them.
  // memTotalKb is the host's MemTotal in kB, 0 when it could not be read.
  void StartCGroup(uint64_t memTotalKb, const config::LimitConfig& limit);

  // Version 1 steps. dir is the agent's group in the cpu or memory hierarchy; the values are the
  // decimal texts written into the control files.
  void LimitCpu(const std::string& dir, const std::string& period, const std::string& quota);
  void LimitMem(const std::string& dir, const std::string& limit);
  // Moves process pid into the agent's cpu group, then its memory group (each when wanted).
  void AddTask(const std::string& pid);

  // Sets the nice value of process pid.
  void SetPriority(int pid, int nice);

  // Removes the directory path when it exists and is empty; logs the outcome.
  void removeFile(const std::string& path);

  // Version 2: finds the agent's child group below its current one (CGroupDirV2). Needs
  // CGroup2Mount; fails when /proc/self/cgroup cannot be read, has no unified line, or names
  // a path outside the mount.
  base::Status findCGroup2Dir();

 private:
  // The memory limit in bytes for limit.Memory, with its INFO line.
  int64_t memoryLimit(uint64_t memTotalKb, int32_t memoryMiB);
  // Finds the agent's groups for StartCGroup or DeleteCGroupsMountPoint (function names the
  // caller in log lines). Returns 1 or 2 for the hierarchy version, 0 when none is usable.
  int locate(const char* function);
  void startCGroup2(const std::string& quota, const std::string& memLimit);
  bool enableController(const std::string& parent, const std::string& controller, int& busyPauses);

  CGroupState& state_;
  const CGroupEnv env_;
};

}  // namespace agent::cgroup
