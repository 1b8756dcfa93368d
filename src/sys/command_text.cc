// Command texts of processes and the pattern lookup over them.
#include "sys/command_text.h"

#include <memory>

namespace agent::sys {

// Turns raw cmdline bytes into one printable line per process and searches those lines with a
// regular expression. PidsMatching passes each listed pid to ReadCommandText, which calls
// CommandText, and keeps the pids whose line matches. Patterns therefore see the cleaned text, not
// the raw bytes.
std::string CommandText(std::string_view cmdline, const PidStat& st) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  if (cmdline.empty()) return "[" + st.Name + "]" + (st.State == 'Z' ? " <defunct>" : "");
  std::string out(cmdline);
  for (char& c : out) {
    // Tested before the control bytes, since NUL is also below 0x20: "a\0b" must become "a b", not
    // "a?b".
    if (c == '\0') {
      c = ' ';
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return out;
}

base::Result<std::string> ReadCommandText(const ProcReader& reader, int32_t pid) {
  auto text = reader.CmdlineText(pid, kMaxCommandText);
  if (!text.ok()) return text.status();
  PidStat st;
  // Agrees with CommandText's trimming: text of NULs alone counts as empty, so st stays default
  // only where CommandText ignores it.
  if (text->find_first_not_of('\0') == std::string::npos) {
    auto read = reader.Stat(pid);
    if (!read.ok()) return read.status();
    st = std::move(read).value();
  }
  return CommandText(text.value(), st);
}

base::Result<std::vector<int32_t>> PidsMatching(const ProcReader& reader, const re2::RE2& re) {
  auto pids = reader.Pids();
  if (!pids.ok()) return pids.status();
  std::vector<int32_t> out;
  for (int32_t pid : pids.value()) {
    auto text = ReadCommandText(reader, pid);
    if (text.ok() && re2::RE2::PartialMatch(text.value(), re)) out.push_back(pid);
  }
  return out;
}

base::Result<std::unique_ptr<re2::RE2>> CompileCommandPattern(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_posix_syntax(true);
  opts.set_one_line(true);
  opts.set_dot_nl(true);
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) return base::Status::Error("bad pattern " + pattern + ": " + re->error());
  return re;
}

}  // namespace agent::sys
