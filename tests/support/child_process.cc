// Forks and execs test children with their output in files, and ends them.
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace agent::testsupport {

// Forks a process, execs a program in it and tracks it by pid_, which is positive only while a
// child is left to reap. Start sets it. Ended, Wait and Kill collect the child with waitpid and
// put pid_ back to -1, so that no later call signals a number the system may have given to another
// process. Stop polls through Ended and falls back to Kill.
bool ChildProcess::Start(const std::filesystem::path& dir, std::vector<std::string> argv,
                         const std::filesystem::path& out, const std::filesystem::path& err,
                         const std::vector<std::string>& env) {
  out_ = out;
  err_ = err;
  // Everything the child touches is prepared before the fork.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // putenv keeps the pointer it is given, so the strings must be writable and live until the exec.
  std::vector<std::string> envCopy = env;
  const std::string dirText = dir.string(), outText = out.string(), errText = err.string();
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (::chdir(dirText.c_str()) != 0) ::_exit(120);
    for (auto& e : envCopy) ::putenv(e.data());
    int o = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(121);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(122);
  }
  return true;
}

bool ChildProcess::Ended(int* status) {
  if (pid_ <= 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  pid_ = -1;
  if (status != nullptr) *status = st;
  return true;
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (Ended()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill();
}

// The pid_ test matters: kill with -1 would signal every process the user may signal.
bool ChildProcess::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace agent::testsupport
