// Task count.
#include "sys/process_count.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "file/file.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::sys {

// Collects the numeric task names of every numeric /proc entry in one set and sets its size
// against pid_max. The limit is checked first, so a bad one returns before a directory is opened
// and the division never meets zero.
base::Result<Process> ProcessPercentThread(const base::Root& root) {
  auto max = file::ToTrimString(root.Proc("sys/kernel/pid_max"));
  if (!max.ok()) return max.status();
  double pidMax = 0;
  if (!ParseDouble(max.value(), pidMax) || pidMax <= 0) {
    return base::Status::Error("pid_max: \"" + max.value() + "\" is not a positive number");
  }
  const std::string procDir = root.Proc("");
  DIR* proc = ::opendir(procDir.c_str());
  if (proc == nullptr) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return base::Status::Error("open " + procDir + ": " + std::strerror(errno));
  }
  std::unordered_set<std::string> tasks;
  std::string failed;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = procDir + e->d_name + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      // Leaves the loop instead of returning, so that proc is still closed below before the error
      // goes out.
      failed = dir;
      break;
    }
    while (dirent* t = ::readdir(d)) {
      if (t->d_name[0] >= '0' && t->d_name[0] <= '9') tasks.emplace(t->d_name);
    }
    ::closedir(d);
  }
  ::closedir(proc);
  if (!failed.empty()) {
    log::ERRORF("[sys][ProcessPercentThread] read file %s error", failed.c_str());
    return base::Status::Error("open " + failed + ": no such file or directory");
  }
  Process p;
  p.Count = static_cast<double>(tasks.size());
  // With 655 tasks and a pid_max of 32768 this is 65500 / 32768, about 2.0.
  p.UsedPercent = p.Count * 100 / pidMax;
  return p;
}

}  // namespace agent::sys
