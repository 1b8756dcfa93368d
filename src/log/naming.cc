// Log file names, the index pattern and the choice of the starting index.
#include "log/naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <vector>

namespace agent::log {

LocalDate LocalDateOf(base::Clock::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string TodayLogPrefix(std::string_view dir, std::string_view prefix, const LocalDate& day) {
  char date[32];
  std::snprintf(date, sizeof date, "%d%02d%02d", day.year, day.month, day.day);
  std::string s;
  s.reserve(dir.size() + prefix.size() + 16);
  s.append(dir).append("/").append(prefix).append(date);
  return s;
}

std::string LogName(std::string_view dir, std::string_view prefix, std::string_view suffix,
                    int64_t idx, const LocalDate& day) {
  std::string s = TodayLogPrefix(dir, prefix, day);
  s += std::to_string(idx);
  s.append(suffix);
  return s;
}

base::Result<int> ParseIdx(std::string_view name, std::string_view dir, std::string_view prefix,
                           std::string_view suffix) {
  if (!dir.empty()) {
    // The directory must be there, followed by at least its separator.
    if (name.find(dir) == std::string_view::npos || name.size() <= dir.size()) {
      return base::Result<int>::Error("invalid log filename");
    }
    name.remove_prefix(dir.size() + 1);
  }
  std::string pattern;
  pattern.append(prefix).append("[0-9]{8}(.*)").append(suffix);
  RE2 re(pattern, RE2::Quiet);
  std::string group;
  if (!re.ok() || !RE2::PartialMatch(name, re, &group)) {
    return base::Result<int>::Error("parse idx failed: invalid format");
  }
  int idx = 0;
  const char* end = group.data() + group.size();
  auto [ptr, ec] = std::from_chars(group.data(), end, idx);
  if (group.empty() || ec != std::errc() || ptr != end) {
    return base::Result<int>::Error("parse idx failed: \"" + group + "\" is not a number");
  }
  return idx;
}

int64_t StartIdx(std::string_view dir, std::string_view prefix, std::string_view suffix,
                 int64_t sizeBytes, const LocalDate& day) {
  // Split "dir/prefixYYYYMMDD" into the directory to list and the name start to match, so a
  // prefix holding a "/" still works and no character of dir or prefix acts as a wildcard.
  const std::string today = TodayLogPrefix(dir, prefix, day);
  const size_t slash = today.rfind('/');
  const std::string listDir = today.substr(0, slash);
  const std::string start = today.substr(slash + 1);

  std::vector<std::string> names;
  if (DIR* d = ::opendir(listDir.empty() ? "/" : listDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(start)) names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());

  std::string newest;
  struct timespec newestTime {};
  int64_t newestSize = 0;
  for (const std::string& n : names) {
    const std::string path = listDir + "/" + n;
    // Without blocking: a FIFO named like a log file would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) continue;
    const auto& m = st.st_mtim;
    if (newest.empty() || m.tv_sec > newestTime.tv_sec ||
        (m.tv_sec == newestTime.tv_sec && m.tv_nsec >= newestTime.tv_nsec)) {
      newest = path;
      newestTime = m;
      newestSize = st.st_size;
    }
  }
  if (newest.empty()) return 0;
  auto idx = ParseIdx(newest, dir, prefix, suffix);
  const int64_t base = idx.ok() ? idx.value() : 0;
  return newestSize > sizeBytes ? base + 1 : base;
}

}  // namespace agent::log
