// The cgroup component's process-wide values: which limits are wanted, the kernel release and
// where the agent's cgroup directories are.
#pragma once

#include <string>

namespace agent::cgroup {

// Name of the agent's own cgroup directory in every hierarchy.
inline constexpr const char* kAgentGroup = "tolvik3_agent";

// Filled by SetCGroupSwitch and the mount look-ups; paths are already joined onto the injected
// root. Not synchronised: start-up writes it on one thread before any reader runs.
struct CGroupState {
  bool CGroupCpuSwitch = false;  // CPU limit wanted
  bool CGroupMemSwitch = false;  // memory limit wanted
  std::string ReleaseVersion;    // kernel release, e.g. "3.10.0-1160.el7.x86_64"; empty if unknown
  // Version 1: the directory holding the hierarchies and the agent's group in two of them.
  std::string CGroupDir;     // e.g. "/sys/fs/cgroup"
  std::string CGroupDirCpu;  // CGroupDir + "/cpu/tolvik3_agent"
  std::string CGroupDirMem;  // CGroupDir + "/memory/tolvik3_agent"
  // Version 2, used only when no version 1 hierarchy is mounted.
  std::string CGroup2Mount;  // the unified hierarchy's mount point; empty when there is none
  std::string CGroupDirV2;   // the agent's child group, e.g. ".../agent.service/tolvik3_agent"
};

}  // namespace agent::cgroup
