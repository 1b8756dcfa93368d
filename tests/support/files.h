// Reading test output back: a whole file, its lines, and every file under a directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace agent::testsupport {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// text split at '\n', without the newlines; a last line without one still counts.
std::vector<std::string> SplitLines(const std::string& text);

// The contents of every regular file below dir, one after another in directory order.
std::string ReadAllFiles(const std::filesystem::path& dir);

}  // namespace agent::testsupport
