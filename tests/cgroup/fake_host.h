// A pretend host for the cgroup tests: a temporary root holding the mount table and the cgroup
// trees, a clock that returns from its pauses at once, a recorded priority call, and the
// standard output, standard error and framework log captured around a call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "cgroup/manager.h"
#include "support/temp_dir.h"

namespace agent::cgroup::testing {

// Real time readings; SleepFor records the pause, runs onSleep (what happens meanwhile) and
// returns at once.
class InstantClock final : public base::Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  SteadyPoint Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(Duration d, std::stop_token = {}) override {
    sleeps.push_back(d);
    if (onSleep) onSleep(d);
    return true;
  }
  std::vector<Duration> sleeps;
  std::function<void(Duration)> onSleep;
};

inline constexpr int kPid = 4242;
inline constexpr const char* kRelease = "3.10.0-1160.el7.x86_64";
inline constexpr const char* kV1Mounts =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "tmpfs /sys/fs/cgroup tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n"
    "cgroup /sys/fs/cgroup/systemd cgroup rw,nosuid,nodev,noexec,relatime,name=systemd 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
inline constexpr const char* kV2Mounts =
    "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
    "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n";

class FakeHost {
 public:
  FakeHost();

  // abs ("/sys/fs/cgroup/...") under the fake root.
  std::string path(const std::string& abs) const { return root_ + abs; }
  // Writes a file (parents created) or makes a directory under the fake root.
  void write(const std::string& abs, const std::string& text) const;
  void mkdir(const std::string& abs) const;
  bool exists(const std::string& abs) const;
  // The file's content; "<missing>" when it cannot be read.
  std::string read(const std::string& abs) const;

  // An environment over this host: fake root, instant clock, uname giving release, recorded
  // priority calls answered with niceResult, pid kPid.
  CGroupEnv env();
  Manager manager() { return Manager(state, env()); }
  // Runs SetCGroupSwitch for limit with its start-up line kept off the test's output.
  void setSwitches(const config::LimitConfig& limit);

  CGroupState state;
  InstantClock clock;
  std::string release = kRelease;
  base::Status niceResult;
  std::vector<std::pair<int, int>> niceCalls;  // (pid, nice)

 private:
  testsupport::TempDir dir_{"cgroup_test"};
  std::string root_ = dir_.path().string();
};

// A limit block with these values.
config::LimitConfig limits(double cpu, int32_t memoryMiB, bool cpuDisable = false,
                           bool memoryDisable = false);

struct Output {
  std::string log;  // framework log lines ("... [ERROR][cgroup]...")
  std::string out;  // standard output
  std::string err;  // standard error (the plain logger)
};
// Runs f with the framework log, standard output and standard error captured.
Output capture(const std::function<void()>& f);

}  // namespace agent::cgroup::testing
