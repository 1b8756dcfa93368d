// Fuzz target: one spool line as the resender reads it back from disk. A line that decodes must
// encode again to a line that decodes to the same line.
#include "cache/spool_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto decoded = agent::cache::DecodeSpoolLine(line);
  if (!decoded.ok()) return 0;
  std::string once;
  agent::cache::AppendSpoolLine(once, *decoded);
  if (once == "\n") return 0;  // no JSON form (a value that is not finite)
  auto again = agent::cache::DecodeSpoolLine(std::string_view(once).substr(0, once.size() - 1));
  if (!again.ok()) std::abort();
  std::string twice;
  agent::cache::AppendSpoolLine(twice, *again);
  if (twice != once) std::abort();
  return 0;
}
