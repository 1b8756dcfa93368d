// Fuzz target: a chunk of the kernel's record device as the record source reads it, split into
// lines, each parsed as a record. A record's message lies within its line, the decoded message
// is never longer than what was written, and the numbers written back in the device's form
// parse to the same record.
#include "klog/kmsg_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace klog = agent::klog;

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkLine(std::string_view line) {
  klog::KmsgRecord r;
  if (klog::ParseKmsgLine(line, r) != klog::KmsgLine::kRecord) return;
  if (!within(r.text, line) || r.micros < 0 || r.facility < 0 || r.level < 0 || r.level > 7) {
    std::abort();
  }
  std::string scratch;
  const std::string_view message = klog::KmsgMessage(r.text, scratch);
  if (message.size() > r.text.size()) std::abort();
  const std::string again = std::to_string(r.facility * 8 + r.level) + "," +
                            std::to_string(r.sequence) + "," + std::to_string(r.micros) + ";" +
                            std::string(r.text);
  klog::KmsgRecord back;
  if (klog::ParseKmsgLine(again, back) != klog::KmsgLine::kRecord || back.facility != r.facility ||
      back.level != r.level || back.sequence != r.sequence || back.micros != r.micros ||
      back.text != r.text) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view chunk(reinterpret_cast<const char*>(data), size);
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    checkLine(chunk.substr(0, nl));
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
  }
  return 0;
}
