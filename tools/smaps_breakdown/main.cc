// smaps-breakdown: what each part of a process's resident set is (code, data, heap, arenas,
// thread stacks, ...), clean and dirty, from /proc/<pid>/smaps; or from a saved smaps file.
// Usage: smaps-breakdown PID
//        smaps-breakdown --smaps FILE [--exe PATH]
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "breakdown.h"

namespace {

// Threads looked at for their stack pointers; past this the guard-page rule names the rest.
constexpr size_t kMaxThreads = 4096;

int usage() {
  std::cerr << "usage: smaps-breakdown PID\n"
               "       smaps-breakdown --smaps FILE [--exe PATH]\n";
  return 2;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Each live thread's stack pointer from /proc/<pid>/task/<tid>/syscall ("nr args... sp pc", or
// "-1 sp pc" outside a system call; "running" has none).
std::vector<smaps::ThreadStack> threadStacks(const std::string& proc) {
  std::vector<smaps::ThreadStack> out;
  DIR* dir = opendir((proc + "/task").c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || out.size() >= kMaxThreads) continue;
    std::string task = proc + "/task/" + e->d_name;
    std::istringstream fields(firstLine(task + "/syscall"));
    std::vector<std::string> f;
    for (std::string w; fields >> w && f.size() < 16;) f.push_back(w);
    if (f.size() < 3 || f[0] == "running") continue;
    smaps::ThreadStack s;
    s.tid = std::atoi(e->d_name);
    s.name = firstLine(task + "/comm");
    s.sp = std::strtoull(f[f.size() - 2].c_str(), nullptr, 16);
    out.push_back(std::move(s));
  }
  closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string smaps_path, exe;
  std::vector<smaps::ThreadStack> stacks;
  if (argc == 2 && argv[1][0] != '-') {
    std::string pid = argv[1];
    if (pid.find_first_not_of("0123456789") != std::string::npos) return usage();
    std::string proc = "/proc/" + pid;
    smaps_path = proc + "/smaps";
    char buf[PATH_MAX];
    ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) exe.assign(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.ends_with(deleted))
      exe.resize(exe.size() - deleted.size());
    stacks = threadStacks(proc);
  } else {
    for (int i = 1; i < argc; i += 2) {
      if (i + 1 >= argc) return usage();
      if (std::strcmp(argv[i], "--smaps") == 0)
        smaps_path = argv[i + 1];
      else if (std::strcmp(argv[i], "--exe") == 0)
        exe = argv[i + 1];
      else
        return usage();
    }
    if (smaps_path.empty()) return usage();
  }
  std::ifstream in(smaps_path);
  if (!in) {
    std::cerr << "smaps-breakdown: cannot read " << smaps_path << "\n";
    return 1;
  }
  std::vector<smaps::Mapping> maps = smaps::ParseSmaps(in);
  if (maps.empty()) {
    std::cerr << "smaps-breakdown: no mappings in " << smaps_path << "\n";
    return 1;
  }
  std::cout << "smaps of " << smaps_path << (exe.empty() ? "" : ", program " + exe) << ", "
            << stacks.size() << " thread stack pointers\n";
  smaps::Render(smaps::Classify(maps, exe, stacks), std::cout);
  return 0;
}
