// cfg.json loader: simdjson binding driven by the key table, the load checks and the fatal lines.
#include "config/load.h"

#include <simdjson.h>

#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "config/ip_block.h"
#include "config/keys.h"
#include "config/local_ip.h"
#include "file/file.h"
#include "log/join.h"
#include "log/plain.h"
#include "message/json_read.h"

namespace agent::config {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Turns a configuration file into the published snapshot. load checks and remembers the path,
// reads the text, has ParseConfig bind it row by row through bindRow, findKey and Binder, and runs
// ValidateConfig; Publish comes last, so a failure before it leaves the running snapshot
// untouched. Errors travel up as base::Status and gain context on the way, and LoadConfig alone
// makes them fatal. The remembered path is the state kept here, and its mutex is held just while
// the string is copied in or out.
std::mutex configFileMu;
std::string configFile;  // guarded by configFileMu

// INT64 and UINT64 share one name because simdjson chooses between them by the size of the value,
// a difference that the author of a JSON file does not see.
std::string_view typeName(const element& e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
      return "integer";
    case element_type::DOUBLE:
      return "number with a fraction or an exponent";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// Folds ASCII letters alone and ignores the locale, so bytes of other UTF-8 characters must be
// equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value under key: the first exact match, else the first match without regard to case.
std::optional<element> findKey(const object& obj, std::string_view key) {
  // A folded match is held back until the loop ends, because an exact one may still follow: with
  // "LOG" before "log" in the object, the key log takes the second.
  std::optional<element> folded;
  for (auto field : obj) {
    if (field.key == key) return field.value;
    if (!folded && equalFold(field.key, key)) folded = field.value;
  }
  return folded;
}

std::string mismatch(std::string_view path, std::string_view want, const element& got) {
  return log::JoinBlank("key", std::string(path) + ":", "expected", want, "but got", typeName(got));
}

// Stores one JSON value into one field, with an overload for each FieldRef alternative. The type
// is tested first because value_unsafe does no check of its own, and the field is written on
// success alone. v is a reference, so a Binder must not outlive the element it was built from;
// bindRow uses it for a single visit.
struct Binder {
  std::string_view path;
  const element& v;

  base::Status operator()(std::string* out) const {
    if (v.type() != element_type::STRING) return base::Status::Error(mismatch(path, "string", v));
    *out = std::string(v.get_string().value_unsafe());
    return base::Status::Ok();
  }
  base::Status operator()(bool* out) const {
    if (v.type() != element_type::BOOL) return base::Status::Error(mismatch(path, "boolean", v));
    *out = v.get_bool().value_unsafe();
    return base::Status::Ok();
  }
  base::Status operator()(int64_t* out) const {
    if (v.type() == element_type::INT64) {
      *out = v.get_int64().value_unsafe();
      return base::Status::Ok();
    }
    // simdjson reports UINT64 for integers above the int64_t maximum, such as 9223372036854775808,
    // so this is a range error and not a type error.
    if (v.type() == element_type::UINT64) {
      return base::Status::Error(log::JoinBlank("key", std::string(path) + ":",
                                                v.get_uint64().value_unsafe(),
                                                "is outside the 64-bit integer range"));
    }
    return base::Status::Error(mismatch(path, "integer", v));
  }
  base::Status operator()(int32_t* out) const {
    if (v.type() == element_type::INT64 || v.type() == element_type::UINT64) {
      // An INT64 that does not fit drops out of this block to the same range message as a UINT64:
      // 3000000000 is an integer but exceeds 2147483647.
      if (v.type() == element_type::INT64) {
        const int64_t x = v.get_int64().value_unsafe();
        if (x >= INT32_MIN && x <= INT32_MAX) {
          *out = static_cast<int32_t>(x);
          return base::Status::Ok();
        }
      }
      return base::Status::Error(log::JoinBlank("key", std::string(path) + ":",
                                                simdjson::to_string(v),
                                                "is outside the 32-bit integer range"));
    }
    return base::Status::Error(mismatch(path, "32-bit integer", v));
  }
  base::Status operator()(double* out) const {
    // Whole numbers are accepted for a real field, so 50 works as well as 50.0. Beyond 2^53 the
    // conversion may round.
    switch (v.type()) {
      case element_type::INT64:
        *out = static_cast<double>(v.get_int64().value_unsafe());
        return base::Status::Ok();
      case element_type::UINT64:
        *out = static_cast<double>(v.get_uint64().value_unsafe());
        return base::Status::Ok();
      case element_type::DOUBLE:
        *out = v.get_double().value_unsafe();
        return base::Status::Ok();
      default:
        return base::Status::Error(mismatch(path, "number", v));
    }
  }
  base::Status operator()(std::vector<std::string>* out) const {
    if (v.type() != element_type::ARRAY) return base::Status::Error(mismatch(path, "array", v));
    // Items are gathered aside so that a bad one further on leaves the field unchanged.
    std::vector<std::string> items;
    simdjson::dom::array arr;
    if (v.get_array().get(arr)) return base::Status::Error(mismatch(path, "array", v));
    for (element item : arr) {
      if (item.type() == element_type::NULL_VALUE) {
        items.emplace_back();  // a null item stays an empty text
      } else if (item.type() == element_type::STRING) {
        items.emplace_back(item.get_string().value_unsafe());
      } else {
        return base::Status::Error(mismatch(path, "array of strings", item));
      }
    }
    *out = std::move(items);
    return base::Status::Ok();
  }
};

// Finds row's value under root and stores it; absent or null anywhere along the path is zero.
base::Status bindRow(const KeyRow& row, const element& root, GlobalConfig& cfg) {
  const auto segments = SplitPath(row.path);
  element cur = root;
  for (size_t i = 0; i < segments.size(); ++i) {
    // Tested before the object check, so a block given as null leaves its rows at zero values
    // instead of failing as a mismatch.
    if (cur.type() == element_type::NULL_VALUE) return base::Status::Ok();
    if (cur.type() != element_type::OBJECT) {
      std::string parent = "configuration";
      // Names the block that should have been an object. The segment is a view into row.path, so
      // the pointer difference is its offset, and 1 less drops the dot. For log.loglevel at i = 1
      // the offset is 4 and the first 3 characters give "log".
      if (i > 0) parent = std::string(row.path.substr(0, segments[i].data() - row.path.data() - 1));
      return base::Status::Error(mismatch(parent, "object", cur));
    }
    auto next = findKey(cur.get_object().value_unsafe(), segments[i]);
    if (!next) return base::Status::Ok();
    cur = *next;
  }
  if (cur.type() == element_type::NULL_VALUE) return base::Status::Ok();
  return std::visit(Binder{row.path, cur}, row.field(cfg));
}

}  // namespace

base::Result<GlobalConfig> ParseConfig(std::string_view json) {
  // The message decoders' parse: an integer beyond 64 bits reads as the number it is (the agent
  // writes reals up to 1e21 that way, the configuration dump included) and so meets the type
  // checks below instead of failing the whole parse.
  std::unique_ptr<simdjson::dom::parser> big;
  // An element is a view into a document held by a simdjson parser, so what the configuration
  // keeps has to be copied out before the parser goes away; Binder does that.
  element root;
  if (auto err = message::jsonread::Parse(json, root, big); err) {
    return base::Result<GlobalConfig>::Error(simdjson::error_message(err));
  }
  GlobalConfig cfg;
  for (const KeyRow& row : Keys()) {
    // The first failing row ends the parse, so one error is reported at a time and the half-filled
    // record is dropped.
    if (base::Status s = bindRow(row, root, cfg); !s.ok()) return s;
  }
  return cfg;
}

base::Status ValidateConfig(const GlobalConfig& cfg) {
  if (cfg.Log.LogPrefix != "agent") {
    return base::Status::Error("log.logprefix must be \"agent\", found \"" + cfg.Log.LogPrefix +
                               "\"");
  }
  if (cfg.Package.QueueLen < 0) {
    return base::Status::Error("package.queuelen must not be negative, found " +
                               std::to_string(cfg.Package.QueueLen));
  }
  for (const std::string& block : cfg.Http.Allow) {
    // The parsed block is used for this test alone; Http.Allow keeps its text.
    if (!ParseIpBlock(block)) {
      return base::Status::Error("http.allow: \"" + block +
                                 "\" is not an address block (address or address/prefix length)");
    }
  }
  return base::Status::Ok();
}

namespace {

base::Status load(const std::string& path, bool verbose, bool keepRunningIp) {
  using base::Status;
  if (path.empty()) {
    return Status::Error("[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  if (!file::IsExist(path)) {
    return Status::Error(log::JoinBlank("[ERROR][config][LoadConfig] config file:", path,
                                        "is not existent. maybe you need `mv cfg.example.json "
                                        "cfg.json`"));
  }
  {
    // A missing file has already returned and leaves the earlier path in place, while a file that
    // fails to read, parse or validate is remembered from here on.
    std::lock_guard lock(configFileMu);
    configFile = path;
  }
  auto text = file::ToString(path);
  if (!text.ok()) {
    return Status::Error(log::JoinBlank("[ERROR][config][LoadConfig] read config file:", path,
                                        "fail:", text.error()));
  }
  auto cfg = ParseConfig(*text);
  if (!cfg.ok()) {
    return Status::Error(log::JoinBlank("[ERROR][config][LoadConfig] parse config file:", path,
                                        "fail:", cfg.error()));
  }
  if (Status s = ValidateConfig(*cfg); !s.ok()) {
    return Status::Error(
        log::JoinBlank("[ERROR][config][LoadConfig] config file:", path, "invalid:", s.message()));
  }
  // Done on the record before it is published, so readers do not see the reloaded settings with an
  // unresolved ip in between. An empty ip, for example, takes over the running one.
  if (keepRunningIp && !IpConfigured(cfg->Ip)) cfg->Ip = Get()->Ip;
  // The record is moved from here, so cfg must not be read afterwards.
  Publish(std::make_shared<const GlobalConfig>(std::move(cfg).value()));
  if (verbose) PLOG("[INFO][config][LoadConfig] read config file:", path, "success");
  return Status::Ok();
}

}  // namespace

base::Status TryLoadConfig(const std::string& path, bool verbose) {
  // With false the ip of the file is published as it stands, even when empty; InitLocalIp can fill
  // it in later.
  return load(path, verbose, false);
}

base::Status TryReloadConfig(const std::string& path, bool verbose) {
  return load(path, verbose, true);
}

void LoadConfig(const std::string& path, bool verbose) {
  // The message already carries the [ERROR] prefix and the path, so it is passed on unchanged.
  if (base::Status s = TryLoadConfig(path, verbose); !s.ok()) PFATAL(s.message());
}

std::string ConfigFile() {
  // The copy is made under the lock, since a load on another thread may be assigning the string.
  std::lock_guard lock(configFileMu);
  return configFile;
}

}  // namespace agent::config
