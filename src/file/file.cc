// File helpers.
#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent::file {

// Reads files through raw descriptors, either whole or line by line. Failures to open or read come
// back as error results carrying the system's message, and interrupted reads are retried.
// LineReader keeps one block at a time: ReadLine consumes it and calls Fill for the next, which
// also records end of input and errors for later calls.
bool IsExist(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> ToString(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Status::Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Status::Error("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Text of white space only has no first character to keep, so the result is empty.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

base::Result<std::string> ToTrimString(const std::string& path) {
  auto r = ToString(path);
  if (!r.ok()) return r;
  return Trim(r.value());
}

// At least one byte is needed, since a read of zero bytes returns 0 and would pass for end of
// input. The caller keeps ownership of fd.
LineReader::LineReader(int fd, size_t bufSize) : fd_(fd), buf_(bufSize ? bufSize : 1, '\0') {}

LineReader::LineReader(const std::string& path, size_t bufSize)
    : buf_(bufSize ? bufSize : 1, '\0') {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  own_ = true;
  if (fd_ < 0) open_ = base::Status::Error("open " + path + ": " + std::strerror(errno));
}

LineReader::~LineReader() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

bool LineReader::Fill() {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err_ = std::strerror(errno);
      // An error also ends the input, so later calls return the stored error without reading
      // again.
      eof_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

base::Result<bool> LineReader::ReadLine(std::string& line) {
  if (!open_.ok()) return open_;
  line.clear();
  // Tells an unterminated last line from the end of input: "a\nb" yields "a", then "b", then
  // false.
  bool any = false;
  for (;;) {
    if (pos_ == len_ && !Fill()) {
      if (!err_.empty()) return base::Status::Error(err_);
      return any;
    }
    any = true;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl) {
      const size_t n = static_cast<const char*>(nl) - start;
      line.append(start, n);
      pos_ += n + 1;
      return true;
    }
    // No line end in this block, so its rest is kept and the next block continues the same line.
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
}

}  // namespace agent::file
