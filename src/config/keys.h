// The configuration keys, declared once: each row ties a JSON path to a field of GlobalConfig.
// The loader, the configuration dump and the tests over cfg.example.json all walk this table.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace agent::config {

// A field of a GlobalConfig; the pointer type says how the key is bound:
// text, switch, integer (64-bit), 32-bit integer, real, list of texts.
using FieldRef =
    std::variant<std::string*, bool*, int64_t*, int32_t*, double*, std::vector<std::string>*>;

struct KeyRow {
  // Dotted JSON path. Segments are matched exactly first, else without regard to case; the
  // plugin block's segment is its field name "Plugin".
  std::string_view path;
  FieldRef (*field)(GlobalConfig&);
  // Shown as "******" by the dump when set, and never logged.
  bool secret = false;
};

// Every key, in the order the dump writes them.
std::span<const KeyRow> Keys();

// Type name of a field as used in load errors: "text", "switch", "integer", "32-bit integer",
// "real", "list".
std::string_view KindName(const FieldRef& f);

// The path split at ".".
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace agent::config
