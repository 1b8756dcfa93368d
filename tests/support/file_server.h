// A small HTTP server on 127.0.0.1 that serves named files from memory and counts the requests,
// for tests of code that downloads. Link PkgConfig::HTTPLIB.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace agent::testsupport {

class FileServer {
 public:
  FileServer() {
    srv_.Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++requests_;
      auto it = files_.find(req.matches[1].str());
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FileServer() {
    srv_.stop();
    thread_.join();
  }

  // The base address the files are under, ending with "/".
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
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

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards files_ and requests_
  std::map<std::string, std::string> files_;
  int requests_ = 0;
};

}  // namespace agent::testsupport
