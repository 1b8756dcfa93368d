// A program started by a test in a directory of its own, with standard output and error going
// to files the test reads back, and stopped when the test is done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace agent::testsupport {

// One child at a time; Start again once the previous one has ended. Not thread-safe. The
// destructor stops a child that still runs.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Runs argv[0] (a path, not looked up in PATH) with argv in dir, standard output into out and
  // standard error into err (both created or truncated, mode 0600), with env ("NAME=value")
  // added to the environment. False when no process could be forked. A child that cannot
  // enter dir, open the files or exec exits with 120, 121 or 122.
  bool Start(const std::filesystem::path& dir, std::vector<std::string> argv,
             const std::filesystem::path& out, const std::filesystem::path& err,
             const std::vector<std::string>& env = {});

  pid_t pid() const { return pid_; }
  const std::filesystem::path& out() const { return out_; }
  const std::filesystem::path& err() const { return err_; }

  // Sends sig to the child; false without a child or when kill fails.
  bool Signal(int sig);
  // True, with its wait status, when the child has ended (reaped); does not block.
  bool Ended(int* status = nullptr);
  // Blocks until the child ends and returns its wait status; -1 without a child.
  int Wait();
  // SIGTERM, up to five seconds to end, then SIGKILL; reaps it. No-op without a child.
  void Stop();
  // SIGKILL at once and reap. No-op without a child.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_, err_;
};

}  // namespace agent::testsupport
