// Process-wide entry points for the agent's start-up: one state record for the process and the
// production environment (real root, system clock, uname, setpriority, own pid).
#pragma once

#include <cstdint>
#include <string>

#include "cgroup/state.h"

namespace agent::cgroup {

// The agent's state record. Not synchronised: call these from the start-up thread only.
CGroupState& ProcessState();

// Decides the switches from config::Get()->Limit and the kernel release (see
// Manager::SetCGroupSwitch). Call early in start-up.
void SetCGroupSwitch();
// Removes the agent's empty groups left by an earlier run; pauses 2 seconds first.
void DeleteCGroupsMountPoint();
// Renices the agent and puts it under the limits of config::Get()->Limit; pauses 2 seconds
// first. memTotalKb: the host's MemTotal in kB, 0 when unreadable.
void StartCGroup(uint64_t memTotalKb);

// The kernel release recorded by SetCGroupSwitch; empty before it or when uname failed.
std::string ReleaseVersion();

}  // namespace agent::cgroup
