// Plain standard-error logger.
#include "log/plain.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log/log.h"

namespace agent::log {
namespace {

// Each line is built whole, with header, message and newline, before it goes to descriptor 2
// without stdio buffering; printf-style and fatal calls both pass through PlainLine, and the fatal
// one then ends the process.
std::string Header(const char* file, int line) {
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf) + base + ":" + std::to_string(line) + ": ";
}

void WriteAll(const std::string& s) {
  // One write call per line keeps concurrent lines whole on a shared descriptor.
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void PlainLine(const char* file, int line, std::string_view message) {
  std::string s = Header(file, line);
  s += message;
  if (s.empty() || s.back() != '\n') s += '\n';
  WriteAll(s);
}

void PlainPrintf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass uses up ap, so the second pass needs its own copy.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  // The measured length excludes the terminator: "x=%d" with 12 gives 4, so msg holds 4 characters
  // and the next call may write 5, the null landing on the string's own terminator. A failed
  // format leaves msg empty.
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, fmt, ap2);
  va_end(ap2);
  PlainLine(file, line, msg);
}

void PlainFatalLine(const char* file, int line, std::string_view message) {
  PlainLine(file, line, message);
  ExitProcess(1);
}

}  // namespace agent::log
