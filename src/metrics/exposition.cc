// Text exposition pieces.
#include "metrics/exposition.h"

#include <algorithm>
#include <cmath>

#include "base/number_text.h"

namespace agent::metrics {

namespace {

// Backslash and line feed are escaped in both; the double quote in label values only.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  // Working byte by byte keeps UTF-8 intact, since no byte of a multibyte character equals one of
  // these ASCII characters.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void AppendEscapedHelp(std::string& out, std::string_view help) { appendEscaped(out, help, false); }

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, true);
}

void AppendSampleValue(std::string& out, double v) {
  // The non-finite values get the spelling the exposition format asks for; only finite numbers
  // reach the formatter.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    (void)base::AppendShortestDouble(out, v);
  }
}

void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                        std::string_view type) {
  // Only the help text is escaped. The name and type go out raw, so they must already be valid.
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscapedHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

std::string JoinFamilies(std::vector<FamilyText> families) {
  // Makes the output independent of registration order: families "b", "a" come out as "a", "b".
  std::sort(families.begin(), families.end(),
            [](const FamilyText& a, const FamilyText& b) { return a.name < b.name; });
  // Summing the sizes first lets the appends run without reallocating.
  size_t total = 0;
  for (const FamilyText& f : families) total += f.text.size();
  std::string out;
  out.reserve(total);
  for (const FamilyText& f : families) out += f.text;
  return out;
}

}  // namespace agent::metrics
