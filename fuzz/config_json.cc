// Fuzz target: cfg.json text through the loader's binding and its checks, then the configuration
// dump. A text that binds must dump to JSON that binds again and dumps to the same text.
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
  if (agent::config::DumpConfig(*again) != dump) std::abort();
  return 0;
}
