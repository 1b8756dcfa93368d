// Fuzz target: cfg.json text through the loader's binding and its checks, then the configuration
// dump. A text that binds must dump to JSON that binds again; from there on the dump is stable
// (the first reload may normalise: a real of minus zero is written "-0" and reads back as 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/dump.h"
#include "config/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = agent::config::ParseConfig(text);
  if (!cfg.ok()) return 0;
  (void)agent::config::ValidateConfig(*cfg);
  const std::string dump = agent::config::DumpConfig(*cfg);
  auto again = agent::config::ParseConfig(dump);
  if (!again.ok()) std::abort();
  const std::string second = agent::config::DumpConfig(*again);
  auto third = agent::config::ParseConfig(second);
  if (!third.ok()) std::abort();
  if (agent::config::DumpConfig(*third) != second) std::abort();
  return 0;
}
