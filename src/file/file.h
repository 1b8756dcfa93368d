// File helpers shared by the readers: existence, whole-file reads and a buffered line reader.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace agent::file {

// True when the path's status can be read.
bool IsExist(const std::string& path);
// The whole file as text.
base::Result<std::string> ToString(const std::string& path);
// The whole file with surrounding white space removed.
base::Result<std::string> ToTrimString(const std::string& path);
// s without leading and trailing white space (" \t\r\n\v\f").
std::string Trim(const std::string& s);

// Reads a file line by line through a fixed buffer (4096 bytes by default). Lines longer than
// the buffer are joined; a last line without a line end is returned normally. Not thread-safe.
class LineReader {
 public:
  explicit LineReader(int fd, size_t bufSize = 4096);
  // Opens path for reading; check status() before reading.
  explicit LineReader(const std::string& path, size_t bufSize = 4096);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Error opening the file, if any.
  base::Status status() const { return open_; }
  // Next line without its "\n" (a trailing "\r" is kept). Returns true with a line, false at
  // the end of input; an I/O error is returned as a Result error.
  base::Result<bool> ReadLine(std::string& line);

 private:
  bool Fill();  // false at end of input or on error (err_ set)
  int fd_ = -1;
  bool own_ = false;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  std::string err_;
  base::Status open_;
};

}  // namespace agent::file
