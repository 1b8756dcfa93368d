// Line reader: long lines joined, last line without a newline, empty lines kept.
#include "file/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace agent::file {
namespace {

// Writes known bytes to a temporary file, reads them back through LineReader or the whole-file
// helpers, and compares the result. Each test removes the files it made.
std::string TempFile(const std::string& content) {
  char tmpl[] = "/tmp/agent_file_testXXXXXX";
  // mkstemp replaces the X characters in tmpl itself, so tmpl is the real path from here on.
  int fd = ::mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(tmpl, std::ios::binary) << content;
  return tmpl;
}

std::vector<std::string> ReadAll(const std::string& path, size_t buf) {
  LineReader r(path, buf);
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    auto more = r.ReadLine(line);
    EXPECT_TRUE(more.ok());
    // An error and the end of the file both end the loop; a line is kept only when the reader
    // returns true, which includes a last line without a newline.
    if (!more.ok() || !*more) break;
    lines.push_back(line);
  }
  return lines;
}

TEST(LineReader, JoinsLongLinesAndKeepsLastLineWithoutNewline) {
  const std::string longLine(10000, 'x');
  const std::string path = TempFile("a\n\n" + longLine + "\r\nlast");
  // Every size is below 10000, so the long line never fits in one buffer.
  for (size_t buf : {1u, 7u, 4096u}) {
    EXPECT_EQ(ReadAll(path, buf), (std::vector<std::string>{"a", "", longLine + "\r", "last"}))
        << buf;
  }
  std::filesystem::remove(path);
}

TEST(LineReader, EmptyFileAndMissingFile) {
  const std::string path = TempFile("");
  EXPECT_TRUE(ReadAll(path, 4096).empty());
  std::filesystem::remove(path);
  // Construction reports nothing; the failure appears at the first ReadLine.
  LineReader missing("/nonexistent/file");
  std::string line;
  EXPECT_FALSE(missing.ReadLine(line).ok());
  EXPECT_FALSE(IsExist("/nonexistent/file"));
}

TEST(FileHelpers, ToTrimString) {
  const std::string path = TempFile("  42 \n");
  EXPECT_EQ(ToTrimString(path).value(), "42");
  EXPECT_EQ(ToString(path).value(), "  42 \n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace agent::file
