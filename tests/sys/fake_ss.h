// A shell whose "ss" is a stand-in: the collectors' real command lines run through /bin/sh with
// a PATH of one directory holding the host's awk, wc and cat and an ss that works, fails, is killed
// or is missing, so a test sees what the pipeline as a whole makes of it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "sys/command.h"

namespace agent::testing {

class FakeSs {
 public:
  enum class Mode { kWorks, kFails, kKilled, kMissing };

  // ss prints listing and exits 0 (kWorks), prints an error and exits 1 (kFails), prints the
  // listing's first line and kills itself (kKilled), or is not there at all (kMissing).
  FakeSs(Mode mode, const std::string& listing = "") {
    namespace fs = std::filesystem;
    for (const char* tool : {"awk", "wc", "cat"}) {
      const std::string found = hostProgram(tool);
      EXPECT_FALSE(found.empty()) << tool << " is not installed";
      fs::create_symlink(found, dir_ / tool);
    }
    if (mode == Mode::kMissing) return;
    std::ostringstream script;
    script << "#!/bin/sh\n";
    switch (mode) {
      case Mode::kWorks:
        script << "cat <<'EOF'\n" << listing << "EOF\n";
        break;
      case Mode::kFails:
        script << "echo 'Cannot open netlink socket: Protocol not supported' >&2\nexit 1\n";
        break;
      case Mode::kKilled:
        script << "echo 'State Recv-Q Send-Q Local Address:Port Peer Address:Port'\nkill -9 $$\n";
        break;
      case Mode::kMissing:
        break;
    }
    std::ofstream(dir_ / "ss") << script.str();
    fs::permissions(dir_ / "ss", fs::perms::owner_all);
  }

  // Each way ss can fail, with the error the run then gives.
  struct Failure {
    Mode mode;
    const char* error;
  };
  static constexpr Failure kFailures[] = {
      {Mode::kFails, "exit status 1"},
      {Mode::kKilled, "exit status 137"},
      {Mode::kMissing, "exit status 127"},
  };

  // Runs cmdline as the production runner does, with this directory as the only PATH.
  sys::ShellRunner runner() const {
    const std::string path = dir_.path().string();
    return [path](const std::string& cmdline, std::chrono::milliseconds timeout) {
      auto child = sys::StartChild({sys::kShell, "-c", "PATH='" + path + "'; " + cmdline});
      if (!child.ok()) return sys::CommandResult{"", child.status(), false};
      const sys::RunOutcome outcome = sys::CmdRunWithTimeout(*child, timeout, 0);
      return sys::CommandResult{child->out(), outcome.status, outcome.timedOut};
    };
  }

 private:
  // The program's path in the children's PATH; empty when there is none.
  static std::string hostProgram(const std::string& name) {
    std::istringstream dirs(sys::kChildPath);
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string p = dir + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  testsupport::TempDir dir_{"fake_ss"};
};

}  // namespace agent::testing
