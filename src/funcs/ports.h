// The port collector: whether anything listens on each port the server asked this host to watch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "funcs/collector.h"
#include "sys/command.h"

namespace agent::funcs {

// The check of one port: counts the sockets of "ss" whose local address ends in ":<port>"; the
// check fails when ss does.
std::string PortCheckCmd(uint32_t port);

// Per port in order, "sys.host.port.alive" tagged "port=<port>": 1 when the check counts any
// socket, else 0 (also when its output is not a number). A check that fails or times out (5 s)
// is logged (see sys::CheckRun) and ends the pass: the samples so far are returned and later
// ports wait for the next pass, so a failing ss gives no samples and one ERROR line.
// Thread-safe when run is (production: sys::RunShell).
Items PortMetrics(const std::vector<uint32_t>& ports, const sys::ShellRunner& run);

}  // namespace agent::funcs
