// Fuzz target: a plugin's standard output, decoded as report type 0 (numeric samples) and as
// report type 1 (text samples). A decoding that succeeds holds one value per array element; a
// failed one holds none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host_scratch.h"
#include "plugins/report.h"

namespace {

template <typename T>
void check(const agent::plugins::Decoded<T>& d) {
  if (d.status.ok() ? d.values.size() != d.count : !d.values.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::fuzz::Scratch::Get().Tick();
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  check(agent::plugins::DecodeSamples(out));
  check(agent::plugins::DecodeStringSamples(out));
  return 0;
}
