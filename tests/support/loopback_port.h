// A loopback port that nobody listens on, for tests that need a refused connection or a port
// to hand to a server they start.
#pragma once

namespace agent::testsupport {

// A port on 127.0.0.1 with nothing listening on it (bound, read and released again); 0 when
// no socket could be bound.
int FreeLoopbackPort();

}  // namespace agent::testsupport
