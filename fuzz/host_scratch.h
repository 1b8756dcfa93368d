// Shared by the host-file fuzz targets: a file-system root for readers that only take one, its
// files held in memory so that an input costs no disk write, over one private temporary directory
// per process that holds what memory cannot (directories, the files in them that a reader lists)
// and the agent's log (ERROR level only; its files are removed now and then so that a long run
// stays small).
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/root.h"
#include "log/log.h"

namespace agent::fuzz {

class Scratch {
 public:
  // The process's scratch directory, made (and the logger redirected) on first use.
  static Scratch& Get() {
    static Scratch* s = new Scratch();  // never destroyed: the logger writes below it to the end
    return *s;
  }

  base::Root root() const { return base::Root(dir_, mem_); }

  // Sets content as the file at the absolute path abs of the root, held in memory.
  void Write(const std::string& abs, std::string_view content) {
    if (!mem_.Write(abs, content).ok()) std::abort();
  }

  // Writes content as the file at abs on disk below the root: for the entries of a directory
  // that a reader lists. Meant for set-up, not for every input.
  void WriteOnDisk(const std::string& abs, std::string_view content) {
    const std::filesystem::path p = dir_ + abs;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // Call once per input: every 4096 inputs the log files written so far are removed (the logger
  // opens a new one when its file has gone).
  void Tick() {
    if (++inputs_ % 4096 != 0) return;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logDir_, ec)) {
      std::filesystem::remove(e.path(), ec);
    }
  }

 private:
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = tmpl;
    logDir_ = dir_ + "/log";
    std::filesystem::create_directories(logDir_);
    log::InitLogger(logDir_, "agent", ".log", 8, "ERROR");
    std::atexit([] { Get().removeAll(); });
  }

  // The logger may open its file again while the tree goes: written out first, then retried.
  void removeAll() {
    log::Flush();
    std::error_code ec;
    for (int i = 0; i < 5 && std::filesystem::exists(dir_, ec); ++i) {
      std::filesystem::remove_all(dir_, ec);
    }
  }

  std::string dir_;
  std::string logDir_;
  base::MemFiles mem_;
  uint64_t inputs_ = 0;
};

// The parts of text between separator lines "%%" (a text without one is one part); a missing
// part is empty.
inline std::vector<std::string_view> SplitParts(std::string_view text, size_t want) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSep = "\n%%\n";
  while (out.size() + 1 < want) {
    const size_t at = text.find(kSep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + kSep.size());
  }
  out.push_back(text);
  out.resize(want);
  return out;
}

// Runs the parser the input's first byte picks ('0' the first, '1' the second, ...; any byte
// picks one) over the rest of the input.
using Parser = void (*)(std::string_view);
inline void Dispatch(const uint8_t* data, size_t size, std::initializer_list<Parser> parsers) {
  if (size == 0) return;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  parsers.begin()[static_cast<uint8_t>(data[0] - '0') % parsers.size()](text);
}

}  // namespace agent::fuzz
