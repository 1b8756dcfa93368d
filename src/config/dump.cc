// Configuration dump: walks the key table, opening and closing nested blocks as paths change.
#include "config/dump.h"

#include <string_view>
#include <vector>

#include "config/keys.h"
#include "message/json_writer.h"

namespace agent::config {
namespace {

// Writes the rows of the key table as nested JSON objects in one pass. For each row DumpConfig
// compares the blocks of the path with the stack of open ones, closes and opens objects until they
// agree, then lets std::visit pick the ValueWriter overload for the field's type. Rows of one
// block must stand together in the table, or the block's key would be written twice.
struct ValueWriter {
  message::JsonWriter& w;
  void operator()(std::string* v) const { w.String(*v); }
  void operator()(bool* v) const { w.Bool(*v); }
  void operator()(int64_t* v) const { w.Int(*v); }
  void operator()(int32_t* v) const { w.Int(*v); }
  void operator()(double* v) const { w.Double(*v); }
  void operator()(std::vector<std::string>* v) const {
    w.BeginArray();
    for (const auto& s : *v) w.String(s);
    w.EndArray();
  }
};

}  // namespace

std::string DumpConfig(const GlobalConfig& cfg) {
  GlobalConfig copy = cfg;  // the table's accessors hand out mutable fields
  message::JsonWriter w;
  w.BeginObject();
  std::vector<std::string_view> open;  // blocks currently open, outermost first
  for (const KeyRow& row : Keys()) {
    auto segments = SplitPath(row.path);
    const std::string_view leaf = segments.back();
    segments.pop_back();
    // Going from collector.diskstats.deviceName to collector.filesys.fileSystem, collector alone
    // is shared: common is 1, so two objects close and two open.
    size_t common = 0;
    while (common < open.size() && common < segments.size() && open[common] == segments[common]) {
      ++common;
    }
    for (; open.size() > common; open.pop_back()) w.EndObject();
    for (size_t i = common; i < segments.size(); ++i) {
      w.Key(segments[i]);
      w.BeginObject();
      open.push_back(segments[i]);
    }
    w.Key(leaf);
    FieldRef field = row.field(copy);
    if (row.secret) {
      w.String(std::get<std::string*>(field)->empty() ? "" : "******");
    } else {
      std::visit(ValueWriter{w}, field);
    }
  }
  for (; !open.empty(); open.pop_back()) w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace agent::config
