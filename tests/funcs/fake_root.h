// A file-system root of a test's own: files written below a temporary directory, which the
// collectors read instead of the host's /proc, /sys and /etc.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/root.h"
#include "support/temp_dir.h"

namespace agent::funcs::testing {

class FakeRoot {
 public:
  // Writes (or replaces) the file at the absolute path rel below the root.
  void Write(const std::string& rel, const std::string& content) {
    const std::filesystem::path p = dir_.path() / rel.substr(1);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) { std::filesystem::remove_all(dir_.path() / rel.substr(1)); }

  // A process under /proc: its argument vector (NUL-separated), its stat line and fds open
  // descriptors. start is in clock ticks after boot; rss in pages.
  void AddProcess(int pid, const std::vector<std::string>& args, char state = 'S', int ppid = 1,
                  long rssPages = 100, unsigned long startTicks = 500, int fds = 3,
                  const std::string& name = "") {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::string cmdline;
    for (const auto& a : args) cmdline += a + '\0';
    Write(dir + "/cmdline", cmdline);
    SetStat(pid, name.empty() ? (args.empty() ? "kworker" : args[0]) : name, state, ppid, rssPages,
            startTicks);
    std::filesystem::create_directories(dir_.path() / ("proc/" + std::to_string(pid) + "/fd"));
    for (int i = 0; i < fds; ++i) Write(dir + "/fd/" + std::to_string(i), "");
    Write(dir + "/task/" + std::to_string(pid) + "/stat", "");
  }
  // Replaces the stat line of pid; utime and stime are in clock ticks.
  void SetStat(int pid, const std::string& name, char state = 'S', int ppid = 1,
               long rssPages = 100, unsigned long startTicks = 500, unsigned long utime = 0,
               unsigned long stime = 0) {
    Write("/proc/" + std::to_string(pid) + "/stat",
          std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(ppid) +
              " 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
              " 0 0 20 0 1 0 " + std::to_string(startTicks) + " 1000000 " +
              std::to_string(rssPages) + " 18446744073709551615\n");
  }
  base::Root root() const { return base::Root(dir_.path().string()); }

 private:
  testsupport::TempDir dir_{"funcs_root"};
};

}  // namespace agent::funcs::testing
