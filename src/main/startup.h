// Start-up steps of the agent that tests drive one by one: the address pattern, the logger
// confirmation, host-address resolution, the crash-log redirection and the wait for a
// termination signal.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "base/clock.h"
#include "base/loop.h"
#include "config/config.h"
#include "config/local_ip.h"

namespace agent::main {

// How raiseDescriptorLimit reads and sets RLIMIT_NOFILE; both return 0 or -1 with errno set,
// as getrlimit(2) and setrlimit(2) do (the defaults).
struct DescriptorLimitCalls {
  std::function<int(rlimit&)> get = [](rlimit& l) { return ::getrlimit(RLIMIT_NOFILE, &l); };
  std::function<int(const rlimit&)> set = [](const rlimit& l) {
    return ::setrlimit(RLIMIT_NOFILE, &l);
  };
};

// Raises the soft limit on open descriptors to the hard one (the unit's LimitNOFILE), so that
// connections, plugins and files do not run out at the default soft limit. An INFO line when it
// was raised; a failure is logged at WARN and the agent runs on with the limit it has.
void raiseDescriptorLimit(const DescriptorLimitCalls& calls = {});

// Starts the framework logger from the log block and waits (3-second pauses through clock,
// one retry line each) until its prefix reads "agent".
void initLogger(const config::GlobalConfig& cfg, base::Clock& clock);

// Delay of the second resolution of the host address.
inline constexpr std::chrono::seconds kReresolveDelay{600};

// When ip is not configured: resolves it now (verbose, fatal on failure) and sets a timer on
// loop that resolves it once more on pool, quietly, kReresolveDelay later; that second
// resolution keeps the current address when it fails. opts are the lookups' (tests give their
// own sshd configuration).
void resolveHostAddress(base::Loop& loop, base::Executor& pool,
                        const config::LocalIpOptions& opts = {});

// Writes the http_proxy and https_proxy values, one line each (empty when unset).
void printProxies(std::ostream& out);

// Appends the start-time line to fatal.log in logDir ("fatal.log" in the working directory
// when logDir is empty; O_RDWR|O_CREAT|O_APPEND, never through a link, mode 0640) and duplicates
// it onto targetFd. When the file cannot be opened, says so and leaves targetFd alone.
void catchFatalInfo(const std::string& logDir, int targetFd = 2);

}  // namespace agent::main
