// The Prometheus text exposition format (version 0.0.4): escaping, sample values, family
// headers, and the joining of families into one exposition sorted by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::metrics {

// Content type of the exposition, for the HTTP answer that serves it.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// One exposed family as text: "# HELP", "# TYPE" and sample lines, each ending in "\n".
struct FamilyText {
  std::string name;
  std::string text;
};

// Appends escaped help text (\ and line feed) or a label value (\, " and line feed).
void AppendEscapedHelp(std::string& out, std::string_view help);
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// Appends a sample value: shortest round-trip text, "NaN", "+Inf" or "-Inf".
void AppendSampleValue(std::string& out, double v);
// Appends "# HELP <name> <help>\n# TYPE <name> <type>\n".
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                        std::string_view type);
// The families in ascending order of name, concatenated.
std::string JoinFamilies(std::vector<FamilyText> families);

}  // namespace agent::metrics
