// Reading test output back from files.
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace agent::testsupport {

// Loads files in binary mode, so that sizes and offsets match the bytes on disk, and ReadAllFiles
// joins such contents with nothing between them.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // "a\nb" and "a\nb\n" both give two lines; empty text gives none.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string ReadAllFiles(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += ReadFile(e.path());
  return all;
}

}  // namespace agent::testsupport
