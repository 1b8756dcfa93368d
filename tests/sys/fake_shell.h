// A stand-in for the shell: canned results per command line, and the calls it got in order;
// and whether a program the live checks run is installed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sys/command.h"

namespace agent::testing {

// A command line without a canned result fails the test and gives a failed run.
class FakeShell {
 public:
  // The run of cmdline gives out with no error.
  void Ok(const std::string& cmdline, std::string out) {
    results_[cmdline] = {std::move(out), base::Status::Ok(), false};
  }
  // The run of cmdline ends with the error message and the time-out flag.
  void Fail(const std::string& cmdline, const std::string& error, bool timedOut = false,
            std::string out = "") {
    results_[cmdline] = {std::move(out), base::Status::Error(error), timedOut};
  }
  // The run of cmdline times out and its kill works: no error, cut-short output.
  void TimeOut(const std::string& cmdline, std::string out) {
    results_[cmdline] = {std::move(out), base::Status::Ok(), true};
  }

  sys::ShellRunner runner() {
    return [this](const std::string& cmdline, std::chrono::milliseconds timeout) {
      calls.push_back({cmdline, timeout});
      auto it = results_.find(cmdline);
      if (it == results_.end()) {
        ADD_FAILURE() << "unexpected command: " << cmdline;
        return sys::CommandResult{"", base::Status::Error("unexpected command"), false};
      }
      return it->second;
    };
  }

  std::vector<std::pair<std::string, std::chrono::milliseconds>> calls;

 private:
  std::map<std::string, sys::CommandResult> results_;
};

// True when an executable of that name is in a directory of PATH.
inline bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace agent::testing
