// Reads a spool directory back after each kill of the agent that writes it and keeps what it
// saw: every complete line must decode to a sample in the line format, a file may only grow at
// its end, and a cut line may be left only at the end of a file. Remembers every sample seen
// complete, so the samples can be looked for at the upstream later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace agent::testsupport {

class SpoolAudit {
 public:
  // What one reading of the directory found beyond the previous one.
  struct Pass {
    size_t files = 0;                 // spool files in the directory
    size_t newLines = 0;              // complete lines that decoded
    size_t newEmpty = 0;              // empty lines (samples without a JSON form)
    size_t newTorn = 0;               // cut last lines that were not there before
    int64_t newestStamp = 0;          // latest sample time among the new lines; 0 without any
    std::vector<std::string> faults;  // a file that does not read back, one line each
  };

  // Reads every file of dir; the files must not be written meanwhile.
  Pass Read(const std::filesystem::path& dir);

  // Every sample seen in a complete line, in its line form (without the line feed).
  const std::set<std::string>& Samples() const { return samples_; }
  size_t Torn() const { return torn_; }
  size_t Lines() const { return lines_; }

 private:
  struct File {
    std::string text;               // contents at the previous reading
    size_t checked = 0;             // bytes of complete lines already checked
    std::map<size_t, size_t> torn;  // offset and length of each cut line seen at an end
  };

  void readFile(const std::string& name, const std::string& text, Pass& pass);

  std::map<std::string, File> files_;
  std::set<std::string> samples_;
  size_t torn_ = 0, lines_ = 0;
};

}  // namespace agent::testsupport
