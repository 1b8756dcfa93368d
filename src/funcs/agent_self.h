// The agent's reports on itself: its own and its companion updater's CPU and memory, whether the
// configured download address answers, the send retries and the size of the spool.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "funcs/collector.h"
#include "funcs/process_cpu.h"
#include "sys/process.h"

namespace agent::funcs {

// Resident memory of pid in MiB (bytes / 1048576, truncated).
base::Result<int32_t> GetMemUsage(const sys::ProcReader& reader, int32_t pid);

// "sys.host.agent.alive" = 1, the agent's CPU percentage (from table) and memory; with exactly
// one updater process also its CPU and memory. Failures read 0 (logged where they matter).
Items AgentMetrics(const ProcessCpuTable& table, const sys::ProcReader& reader, int32_t ownPid,
                   const UpdaterPid& findUpdater);

// True when an HTTP GET of url brings any response within timeout (proxy variables honoured).
bool CheckAddr(const std::string& url, std::chrono::milliseconds timeout);
// "sys.host.agent.addr.resolution": 0 when url answered, 1 when it did not (or is empty).
Items AgentAddrResolution(const std::string& url);

// "sys.host.agent.retry" and "sys.host.agent.gray.retry": the cumulative retry counts.
Items AgentRetry(int64_t retries, int64_t grayRetries);

// "sys.host.filled.data.volume": the apparent size of the spool directory and everything below
// it (sys::ApparentSize) in whole MiB, rounded down; 0 when the directory does not exist. A size
// that cannot be read: 0 and one ERROR line; a walk a bound stopped: what it counted and one
// ERROR line.
Items FilledDataMetrics(const std::string& dataDir);

}  // namespace agent::funcs
