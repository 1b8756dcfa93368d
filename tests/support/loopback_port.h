// Loopback ports for tests: one that nobody listens on, for a refused connection or a port to
// hand to a server they start; and a listener of the test's own.
#pragma once

namespace agent::testsupport {

// A port on 127.0.0.1 with nothing listening on it (bound, read and released again); 0 when
// no socket could be bound.
int FreeLoopbackPort();

// A TCP listener on 127.0.0.1 at a port the system picks; port() is 0 when it could not be
// set up. Connections are never accepted (the backlog holds a few). Close ends it early. With
// sharePort it sets SO_REUSEPORT, so that another socket that sets it too may bind the port.
class LoopbackListener {
 public:
  explicit LoopbackListener(bool sharePort = false);
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  void Close();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace agent::testsupport
