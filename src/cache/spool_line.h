// One spool line: the JSON form of a sample followed by a line feed, and its decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "define/metric_value.h"

namespace agent::cache {

// Appends the line of v to out. A sample without a JSON form (a value that is not finite) is
// written as an empty line and gives false, so that the writer can say which sample it lost.
bool AppendSpoolLine(std::string& out, const define::MetricValue& v);
// Decodes one line (without its line feed).
base::Result<define::MetricValue> DecodeSpoolLine(std::string_view line);
// The creation time a spool file name stands for; nothing when it is not a decimal integer.
std::optional<int64_t> ParseSpoolName(const std::string& name);

}  // namespace agent::cache
