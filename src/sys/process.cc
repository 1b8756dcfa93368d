// /proc/<pid> readers.
#include "sys/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "file/file.h"
#include "sys/meminfo.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

// The error texts of the readers: "open <path>: no such file or directory" for a pid that went.
base::Status gone(const std::string& what, int err) {
  std::string text = std::strerror(err);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Status::Error(what + ": " + text);
}

// all_of is true for an empty range, so the empty string is ruled out separately.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric entries of a directory; an error when it cannot be opened.
base::Result<std::vector<std::string>> numericEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return gone("open " + dir, errno);
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    // Looks at the first character only, which is enough to pass over ".", ".." and names such as
    // "self"; Pids checks the whole name itself.
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

// Reads path whole; the error keeps the errno text in lower case.
base::Result<std::string> readWhole(const std::string& path) {
  auto text = file::ToString(path);
  // A failed read of a path that no longer exists is reported as a missing file, whatever the read
  // said; other failures keep their own error.
  if (!text.ok() && !file::IsExist(path)) return gone("open " + path, ENOENT);
  return text;
}

}  // namespace

// Asked of the system once, on the first call. The fallback keeps the value positive, as
// CreateTimeMs divides by it.
int64_t ClockTicks() {
  static const int64_t ticks = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<int64_t>(t) : 100;
  }();
  return ticks;
}

// Also asked once and kept positive: ParsePidStat divides by it to find the largest page count it
// accepts.
int64_t PageSize() {
  static const int64_t size = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<int64_t>(s) : 4096;
  }();
  return size;
}

base::Result<PidStat> ParsePidStat(std::string_view line) {
  const size_t open = line.find('(');
  // The last parenthesis, because a command name may itself hold spaces and parentheses: "7 (a) b)
  // S 1" has the name "a) b". Splitting the whole line into words would shift every later field.
  const size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return base::Status::Error("stat: no command name");
  }
  PidStat st;
  st.Name = line.substr(open + 1, close - open - 1);
  // After the name: state(3) ppid(4) pgrp session tty_nr tpgid flags minflt cminflt majflt
  // cmajflt utime(14) stime(15) cutime cstime priority nice num_threads(20) itrealvalue
  // starttime(22) vsize rss(24)
  const auto f = Fields(line.substr(close + 1));
  // The words start at field 3, so field n is f[n - 3]: utime (14) is f[11] and rss (24) is f[21],
  // which is why 22 words are needed.
  if (f.size() < 22 || f[0].size() != 1) return base::Status::Error("stat: too few fields");
  st.State = f[0][0];
  // Parsed only to check that the field is a number; the value is not kept.
  uint64_t vsize = 0;
  if (!ParseI64(f[1], st.Ppid) || !ParseU64(f[11], st.Utime) || !ParseU64(f[12], st.Stime) ||
      !ParseI64(f[17], st.NumThreads) || !ParseU64(f[19], st.StartTime) ||
      !ParseU64(f[20], vsize) || !ParseI64(f[21], st.RssPages)) {
    return base::Status::Error("stat: a field is not a number");
  }
  // The resident memory in bytes and the start in milliseconds must be representable.
  if (st.RssPages > INT64_MAX / PageSize() || st.RssPages < INT64_MIN / PageSize() ||
      st.StartTime > static_cast<uint64_t>(INT64_MAX / 1000)) {
    return base::Status::Error("stat: a field is out of range");
  }
  return st;
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> out;
  // Each argument ends with a NUL, so the last one is removed to avoid an extra empty argument:
  // "ls\0-l\0" gives "ls" and "-l". Only one is removed, so an empty last argument survives.
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t nul = text.find('\0', start);
    // Without a further NUL the count is huge and substr cuts it to the end of the text. Two NULs
    // in a row give an empty argument, which keeps the positions of those after it.
    out.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

base::Result<uint32_t> ParseStatusUid(std::string_view status) {
  // Begins as the error for a missing line, so uid.ok() also tells whether a value has been found.
  base::Result<uint32_t> uid = base::Status::Error("status: no Uid line");
  ForEachLine(status, [&](std::string_view line) {
    if (!line.starts_with("Uid:") || uid.ok()) return;
    const auto f = Fields(line.substr(4));
    uint64_t v = 0;
    // The numbers are the real, effective, saved and file-system uid, so f[1] is the effective
    // one: "Uid: 1000 0 0 0" gives 0.
    if (f.size() < 2 || !ParseU64(f[1], v) || v > UINT32_MAX) {
      uid = base::Status::Error("status: bad Uid line");
      return;
    }
    uid = static_cast<uint32_t>(v);
  });
  return uid;
}

ProcReader::ProcReader(base::Root root) : root_(std::move(root)) {}

std::string ProcReader::path(int32_t pid, const char* rel) const {
  return root_.Proc(std::to_string(pid) + "/" + rel);
}

base::Result<std::vector<int32_t>> ProcReader::Pids() const {
  auto names = numericEntries(root_.Proc(""));
  if (!names.ok()) return names.status();
  std::vector<int32_t> out;
  out.reserve(names->size());
  for (const std::string& n : *names) {
    int64_t pid = 0;
    // The range check comes before the cast, so no larger number is cut down to some other pid.
    if (digits(n) && ParseI64(n, pid) && pid > 0 && pid <= INT32_MAX) {
      out.push_back(static_cast<int32_t>(pid));
    }
  }
  // readdir promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<std::string>> ProcReader::Cmdline(int32_t pid) const {
  auto text = readWhole(path(pid, "cmdline"));
  if (!text.ok()) return text.status();
  return ParseCmdline(text.value());
}

// Returns the raw bytes with their NULs, unlike Cmdline, and reads no more than maxBytes, so a
// huge command line costs bounded memory. A longer one is cut without an error.
base::Result<std::string> ProcReader::CmdlineText(int32_t pid, size_t maxBytes) const {
  const std::string p = path(pid, "cmdline");
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return gone("open " + p, errno);
  std::string out;
  char buf[4096];
  while (out.size() < maxBytes) {
    // A read may return less than asked for, so the loop goes on until the limit or the end of the
    // file.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      return gone("read " + p, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<PidStat> ProcReader::Stat(int32_t pid) const {
  auto text = readWhole(path(pid, "stat"));
  if (!text.ok()) return text.status();
  return ParsePidStat(text.value());
}

base::Result<int64_t> ProcReader::NumFds(int32_t pid) const {
  const std::string dir = path(pid, "fd");
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return gone("open " + dir, errno);
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    // Every directory lists these two, and neither is a descriptor.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

base::Result<uint32_t> ProcReader::EffectiveUid(int32_t pid) const {
  auto text = readWhole(path(pid, "status"));
  if (!text.ok()) return text.status();
  return ParseStatusUid(text.value());
}

base::Result<std::vector<std::string>> ProcReader::Tasks(int32_t pid) const {
  return numericEntries(path(pid, "task"));
}

base::Result<int64_t> ProcReader::CreateTimeMs(const PidStat& st) const {
  // Negative means not read yet; once found, the boot time is reused for every process.
  int64_t btime = bootTime_.load();
  if (btime < 0) {
    auto stat = file::ToString(root_.Proc("stat"));
    if (!stat.ok()) return stat.status();
    uint64_t found = 0;
    bool ok = false;
    ForEachLine(stat.value(), [&](std::string_view line) {
      // The first line that parses wins; the space in the prefix makes the match exact.
      if (!ok && line.starts_with("btime ")) ok = ParseU64(TrimSpace(line.substr(6)), found);
    });
    if (!ok) return base::Status::Error("stat: no btime line");
    if (found > static_cast<uint64_t>(INT64_MAX))
      return base::Status::Error("stat: btime out of range");
    btime = static_cast<int64_t>(found);
    // Stored only after all checks, so a failed attempt is tried again on the next call.
    bootTime_.store(btime);
  }
  int64_t ms = 0;
  // The first test must stay first, as it keeps StartTime * 1000 in the last one from overflowing.
  // With btime 1700000000, a start of 12345 ticks and 100 ticks a second, the result is
  // 1700000000000 + 123450 = 1700000123450.
  if (st.StartTime > static_cast<uint64_t>(INT64_MAX / 1000) ||
      __builtin_mul_overflow(btime, 1000, &ms) ||
      __builtin_add_overflow(ms, static_cast<int64_t>(st.StartTime) * 1000 / ClockTicks(), &ms)) {
    return base::Status::Error("stat: start time out of range");
  }
  return ms;
}

base::Result<double> ProcReader::MemoryPercent(const PidStat& st) const {
  auto mem = MemInfo(root_);
  if (!mem.ok()) return mem.status();
  // Guards the division below, since a missing key leaves the field 0.
  if (mem->MemTotal == 0) return base::Status::Error("meminfo: no MemTotal");
  // MemTotal is in kB, hence the 1024: 2147483648 resident bytes of 8388608 kB are 25 percent.
  return static_cast<double>(RssBytes(st)) * 100 / (static_cast<double>(mem->MemTotal) * 1024);
}

}  // namespace agent::sys
