// The development upstream child and the loopback listeners of the API tests.
#include "api_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "http/server.h"
#include "support/files.h"
#include "support/loopback_port.h"
#include "support/wait.h"

namespace agent::http::testing {

DevUpstream::DevUpstream(const std::string& answers) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts and reads it.
  std::ofstream(dir_ / "answers.json") << answers;
  const std::string bin = std::string(AGENT_BINARY_DIR) + "/tools/dev_upstream/dev-upstream";
  if (!child_.Start(dir_.path(),
                    {bin, "--answers", (dir_ / "answers.json").string(), "--requests-out",
                     (dir_ / "requests.jsonl").string(), "--quiet"},
                    dir_ / "out", dir_ / "err")) {
    // Both addresses stay empty, which is what ok() reports as a failed start.
    return;
  }
  const RE2 lines(R"(grpc (127\.0\.0\.1:\d+)\ncontrol (127\.0\.0\.1:\d+))");
  std::string grpc, control;
  // The child prints its addresses to the out file when it is ready, so the file is read again on
  // each poll until both lines are there. The members are set together after a match, never one
  // without the other.
  if (testsupport::WaitUntil([&] {
        return RE2::PartialMatch(testsupport::ReadFile(dir_ / "out"), lines, &grpc, &control);
      })) {
    grpc_ = grpc;
    control_ = control;
  }
}

// Call only when ok(): the port is cut from control_, and stoi throws when there are no digits.
// The query goes out as given, so it must already be encoded.
bool DevUpstream::Set(const std::string& query) {
  const auto colon = control_.rfind(':');
  ApiClient c(control_.substr(0, colon), std::stoi(control_.substr(colon + 1)));
  auto r = c.Get("/set?" + query);
  return r && r->status == 200;
}

// The log grows for as long as the child lives, so callers compare sizes or look at the last
// entry.
std::vector<std::string> DevUpstream::Requests() const {
  std::vector<std::string> out;
  for (auto& line : testsupport::SplitLines(testsupport::ReadFile(dir_ / "requests.jsonl"))) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

Served::Served(const std::string& host, int port, const std::function<void(Router&)>& routes,
               Limits limits) {
  Router r;
  routes(r);
  listener_ = loop_.Add(host, port, std::move(r), limits);
  // On a failed bind the listener is not started, but the loop is, so the destructor can stop it
  // in either case.
  bound_ = listener_->Bind().ok();
  if (bound_) listener_->Start();
  loop_.Start();
}

// Stopped before the members go, so the loop is no longer running when listener_ is released.
Served::~Served() { loop_.Stop(); }

ApiListeners::ApiListeners(const ApiEnv& env, int port) {
  Router api;
  InstallApi(api, env);
  ok_ = true;
  for (const char* host : {"127.0.0.2", "127.0.0.1"}) {
    // The router is copied, not moved, since both listeners need it.
    auto l = loop_.Add(host, port, api);
    if (!l->Bind().ok()) ok_ = false;
    l->Start();
  }
  loop_.Start();
}

ApiListeners::~ApiListeners() { loop_.Stop(); }

int FreePort() {
  for (int i = 0; i < 20; ++i) {
    const int port = testsupport::FreeLoopbackPort();
    bool free = port != 0;
    for (const char* host : {"127.0.0.2", "127.0.0.3"}) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host, &a.sin_addr);
      // Also fails when no socket could be opened, so a port that could not be tried counts as
      // taken.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) free = false;
      ::close(fd);
    }
    if (free) return port;
  }
  // No port in 20 tries; callers must check for 0.
  return 0;
}

}  // namespace agent::http::testing
