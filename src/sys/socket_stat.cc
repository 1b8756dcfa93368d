// TCP state counts from "ss".
#include "sys/socket_stat.h"

#include <vector>

#include "sys/text.h"

namespace agent::sys {

std::string CheckedPipeline(std::string_view first, std::string_view rest) {
  // first writes its status to descriptor 4, which the command substitution reads, while rest
  // writes to descriptor 3, the outer standard output. A failing rest ends the shell with its
  // own status; an empty status means first's part of the pipeline was ended from outside.
  return "{ s=$( { { " + std::string(first) + "; echo $? >&4; }|" + std::string(rest) +
         " >&3; } 4>&1 ) || exit; exit \"${s:-1}\"; } 3>&1";
}

std::map<std::string, double> ParseSocketStatSummary(std::string_view text) {
  static constexpr std::string_view kStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};
  std::map<std::string, double> out;
  for (std::string_view s : kStates) out[std::string(s)] = 0;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    FieldsInto(line, f);
    if (f.size() < 2) return;
    for (std::string_view s : kStates) {
      if (!line.starts_with(s)) continue;
      double v = 0;
      if (!ParseDouble(f[1], v)) v = 0;
      out[std::string(s)] = v;
      return;
    }
  });
  return out;
}

base::Result<std::map<std::string, double>> SocketStatSummary(const ShellRunner& run) {
  auto out =
      CheckRun(run(kSocketStatCmd, std::chrono::seconds(3)), "SocketStatSummary", kSocketStatCmd);
  if (!out.ok()) return out.status();
  return ParseSocketStatSummary(out.value());
}

}  // namespace agent::sys
