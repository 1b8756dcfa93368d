// The single-line text form of a wire message for log lines: field names and values, nested
// messages in braces, no line breaks.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace agent::message {

// The message on one line, e.g. `SessionId: "s" MetricValues { Metric: "m" Value: 1.5 }`.
// UTF-8 text is kept as it is; other bytes are escaped.
std::string ShortText(const google::protobuf::Message& m);
// The same with the top-level field "Token" left out (requests that carry a caller's token).
std::string ShortTextWithoutToken(const google::protobuf::Message& m);

}  // namespace agent::message
