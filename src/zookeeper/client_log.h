// Sends the ZooKeeper client library's own diagnostics to the plain standard-error logger.
#pragma once

namespace agent::zookeeper {

// Sets the client's level once (warnings and errors; its per-session environment dump is
// skipped). Safe to call repeatedly.
void RouteClientLog();
// Log callback handed to every session: drops the client's own time stamp, keeps its level and
// source tag, and writes one plain line. A line repeated within 10 seconds is written once (a
// client retrying an unreachable ensemble repeats the same failure many times a second).
void ClientLogLine(const char* message);

}  // namespace agent::zookeeper
