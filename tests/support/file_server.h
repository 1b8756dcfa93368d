// A small HTTP server on 127.0.0.1 that serves named files from memory and counts the requests,
// for tests of code that downloads. Link agent_test_http.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/http_server.h"

namespace agent::testsupport {

class FileServer {
 public:
  FileServer() {
    srv_.Handle("*", [this](HttpExchange& x) {
      std::string content;
      {
        std::lock_guard lock(mu_);
        ++requests_;
        auto it = files_.find(x.request().path.substr(1));
        if (it == files_.end()) {
          x.Respond(404, "");
          return;
        }
        content = it->second;
      }
      x.Respond(200, content, "application/octet-stream");
    });
  }

  // The base address the files are under, ending with "/".
  std::string Base() const { return srv_.Url("/"); }
  void Put(const std::string& name, std::string content) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(content);
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    files_.erase(name);
  }
  int Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The server itself, for handlers of other behaviours beside the files.
  ScriptedHttpServer& server() { return srv_; }

 private:
  mutable std::mutex mu_;  // guards files_ and requests_
  std::map<std::string, std::string> files_;
  int requests_ = 0;
  ScriptedHttpServer srv_;  // last: its handlers stop before the files go
};

}  // namespace agent::testsupport
