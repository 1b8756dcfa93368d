// The pretend host and the output capture of the cgroup tests.
#include "fake_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "log/log.h"
#include "support/files.h"

namespace agent::cgroup::testing {
namespace fs = std::filesystem;

FakeHost::FakeHost() {
  // dir_ is declared before root_, so the temporary directory exists by the time root_ copies its
  // path and this check sees the final value. EXPECT only records the failure and carries on, so
  // the abort below is what stops the run.
  EXPECT_FALSE(root_.empty());
  // A fake root of "" would be the real "/".
  if (root_.empty()) std::abort();
}

void FakeHost::write(const std::string& abs, const std::string& text) const {
  fs::create_directories(fs::path(path(abs)).parent_path());
  std::ofstream(path(abs), std::ios::binary | std::ios::trunc) << text;
}

void FakeHost::mkdir(const std::string& abs) const { fs::create_directories(path(abs)); }

// Looks at the entry itself, so a symbolic link counts as existing wherever it points. A status
// error counts as absent.
bool FakeHost::exists(const std::string& abs) const {
  std::error_code ec;
  return fs::symlink_status(path(abs), ec).type() != fs::file_type::not_found && !ec;
}

// A directory at this path also reads as "<missing>".
std::string FakeHost::read(const std::string& abs) const {
  if (!fs::is_regular_file(path(abs))) return "<missing>";
  return testsupport::ReadFile(path(abs));
}

// The environment points back into this host: the clock by address, uname and setPriority through
// this. The host must therefore outlive each Manager built on it, and a release or niceResult
// changed later still takes effect, because both are read at call time.
CGroupEnv FakeHost::env() {
  CGroupEnv e;
  e.root = base::Root(root_);
  e.clock = &clock;
  e.uname = [this]() -> base::Result<std::string> { return release; };
  e.setPriority = [this](int pid, int nice) {
    niceCalls.emplace_back(pid, nice);
    return niceResult;
  };
  e.pid = kPid;
  return e;
}

void FakeHost::setSwitches(const config::LimitConfig& limit) {
  capture([&] { manager().SetCGroupSwitch(limit); });
}

config::LimitConfig limits(double cpu, int32_t memoryMiB, bool cpuDisable, bool memoryDisable) {
  config::LimitConfig l;
  l.Cpu = cpu;
  l.Memory = memoryMiB;
  l.CpuDisable = cpuDisable;
  l.MemoryDisable = memoryDisable;
  return l;
}

namespace {

// One framework log for the whole binary, removed at the end; each capture reads what was added
// during its call.
class LogEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>("cgroup_test_log");
    log::InitLogger(dir_->path().string(), "agent", ".log", 0, "DEBUG");
  }
  void TearDown() override {
    // Flushed while the log directory still exists, since the reset deletes it.
    log::Flush();
    dir_.reset();
  }
  static const fs::path& dir() { return dir_->path(); }

 private:
  static std::unique_ptr<testsupport::TempDir> dir_;
};
std::unique_ptr<testsupport::TempDir> LogEnvironment::dir_;

// Registered during static initialisation, ahead of the test run; googletest takes ownership of
// the object.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

// Calls cannot be nested, because googletest allows one capturer per stream; f must not call
// setSwitches, which captures too. The log part is cut by size: with 300 bytes present beforehand,
// the result starts at byte 300. Both flushes matter, the first to keep earlier lines out and the
// second to get f's own lines in.
Output capture(const std::function<void()>& f) {
  log::Flush();
  const size_t before = testsupport::ReadAllFiles(LogEnvironment::dir()).size();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  f();
  Output o;
  o.err = ::testing::internal::GetCapturedStderr();
  o.out = ::testing::internal::GetCapturedStdout();
  log::Flush();
  o.log = testsupport::ReadAllFiles(LogEnvironment::dir()).substr(before);
  return o;
}

}  // namespace agent::cgroup::testing
