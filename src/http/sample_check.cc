// Sample checks of the upload routes; the metric pattern runs through RE2.
#include "http/sample_check.h"

#include <re2/re2.h>

namespace agent::http {
namespace {

// Decides whether one sample may be forwarded and turns the resulting code into the caller's text.
// CheckSample stops at the first failing test, so a sample with several faults reports one code.
// The pattern is compiled once, on first use, and shared by later calls; RE2 allows concurrent
// matching on a const object.
const RE2& metricPattern() {
  // "cpu.idle.total" matches; "cpu.idle" has only two runs and "Cpu.idle.total" has a capital
  // letter, so both fail.
  static const RE2* re = new RE2("^[a-z0-9]+[._]([a-z0-9]+[._])+[a-z0-9]+$");
  return *re;
}

bool tagsValid(const std::string& tags) {
  if (tags.empty()) return true;
  if (tags.find(':') != std::string::npos) return false;
  const size_t eq = tags.find('=');
  // Only the first "=" counts: "a=b,c=d" passes, while "=b" and "a=" fail for an empty side.
  return eq != std::string::npos && eq != 0 && eq != tags.size() - 1;
}

}  // namespace

std::string RefusalMessage(int64_t code) {
  switch (code) {
    case kErrorData:
      return "Error data";
    case kInvalidFormat:
    case kUpstreamFailed:
      return "Invalid data Format";
    case kMetricEndpointNull:
      return "metric or endpoint is null";
    case kEndpointInvalid:
      return "Endpoint contains invalid character, /n or |";
    case kMetricInvalid:
      return "metric invalid";
    case kTimestampInvalid:
      return "timestamp invalid, less than or equal zero";
    case kTagsInvalid:
      return "tags invalid, not in a=b format";
    default:
      return "";
  }
}

int64_t CheckSample(const ::tolvik3::TransferRequest::MetricValue& mv, CheckSet set) {
  const bool full = set == CheckSet::kFull;
  if (mv.metric().empty() || mv.endpoint().empty()) return kMetricEndpointNull;
  if (mv.endpoint().find_first_of("\n|") != std::string::npos) return kEndpointInvalid;
  if (full && !RE2::FullMatch(mv.metric(), metricPattern())) return kMetricInvalid;
  if (mv.timestamp() <= 0) return kTimestampInvalid;
  if (full && !tagsValid(mv.tags())) return kTagsInvalid;
  return 0;
}

}  // namespace agent::http
