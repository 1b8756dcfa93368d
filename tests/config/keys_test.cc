// The key table against its two other walkers: the configuration dump and cfg.example.json.
#include "config/keys.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <variant>

#include "config/dump.h"
#include "config/load.h"
#include "file/file.h"

namespace agent::config {
namespace {

// Looks a dotted path up the way an operator reads the file: segments without regard to case.
bool hasPath(const std::string& json, std::string_view path, bool exactCase = false) {
  // The parser owns the memory that cur points into, so it must live as long as the walk.
  simdjson::dom::parser parser;
  simdjson::dom::element cur;
  // simdjson's get returns an error code, which is true on failure. Text that does not parse
  // therefore counts as a missing path.
  if (parser.parse(json).get(cur)) return false;
  for (std::string_view seg : SplitPath(path)) {
    simdjson::dom::object obj;
    // A segment that has to be looked up inside something other than an object ends the search:
    // the path goes deeper than the file does.
    if (cur.get_object().get(obj)) return false;
    bool found = false;
    // The first matching field in file order is taken. ParseConfig instead prefers an exact key
    // over one that differs in case.
    for (auto field : obj) {
      std::string a(field.key), b(seg);
      if (!exactCase) {
        // The cast is needed because tolower is undefined for the negative values a plain char may
        // hold.
        for (auto& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        for (auto& ch : b) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      if (a == b) {
        cur = field.value;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// A record with a distinct non-zero value in every field of the table.
GlobalConfig filledConfig() {
  GlobalConfig cfg;
  int n = 0;
  for (const KeyRow& row : Keys()) {
    ++n;
    // field() gives a variant of pointers into cfg, and the pointer's type picks the value. In row
    // 3 a real becomes 3.25, which a double holds exactly, and an integer becomes -3000. Strings
    // carry "<&>" to test escaping, and lists end in an empty item. A bool can only be true.
    std::visit(
        [&](auto* f) {
          using T = std::remove_pointer_t<decltype(f)>;
          if constexpr (std::is_same_v<T, std::string>) {
            *f = std::string(row.path) + "<&>";
          } else if constexpr (std::is_same_v<T, bool>) {
            *f = true;
          } else if constexpr (std::is_same_v<T, double>) {
            *f = n + 0.25;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            *f = {std::string(row.path), ""};
          } else {
            *f = -n * 1000;
          }
        },
        row.field(cfg));
  }
  return cfg;
}

TEST(DumpConfig, EveryKeyRoundTripsUnderItsPathWithTheTokenMasked) {
  const GlobalConfig cfg = filledConfig();
  const std::string json = DumpConfig(cfg);
  auto back = ParseConfig(json);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << json;
  // Mutable copies, because field() hands out non-const pointers into the record it is given.
  GlobalConfig want = cfg, got = *back;
  for (const KeyRow& row : Keys()) {
    SCOPED_TRACE(row.path);
    EXPECT_TRUE(hasPath(json, row.path, /*exactCase=*/true));
    // A masked value cannot equal the original, so a secret row is checked against the mask and
    // skips the comparison below.
    if (row.secret) {
      EXPECT_EQ(*std::get<std::string*>(row.field(got)), "******");
      continue;
    }
    EXPECT_EQ(row.field(want).index(), row.field(got).index());
    // The type held for want selects the alternative read from got, and std::get would throw if
    // the two differed. The index check above reports such a mismatch first.
    std::visit([&](auto* w) { EXPECT_EQ(*w, *std::get<decltype(w)>(row.field(got))); },
               row.field(want));
  }
  // Searches the whole dump, so the token may not turn up under another key either.
  EXPECT_EQ(json.find(cfg.Transfer.Token), std::string::npos);
  EXPECT_NE(json.find(R"("Plugin":{"dir":)"), std::string::npos);
}

TEST(DumpConfig, ZeroValuesAreWrittenAndAnUnsetTokenStaysEmpty) {
  const std::string json = DumpConfig(GlobalConfig{});
  for (const KeyRow& row : Keys()) EXPECT_TRUE(hasPath(json, row.path, true)) << row.path;
  // An unset token is written as empty text, not as the mask, so a reader of the dump can tell
  // whether one is set.
  EXPECT_NE(json.find(R"("token":"")"), std::string::npos);
  EXPECT_NE(json.find(R"("limit":{"cpu_disable":false,"memory_disable":false,"cpu":0,"memory":0})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("ifaceprefix":[])"), std::string::npos);
}

TEST(ExampleConfig, LoadsAndHoldsEveryKey) {
  const std::string path = std::string(AGENT_SOURCE_DIR) + "/cfg.example.json";
  auto text = file::ToString(path);
  ASSERT_TRUE(text.ok()) << text.error();
  // Case is ignored here, because the example may spell keys in another case than the table and
  // still load.
  for (const KeyRow& row : Keys()) EXPECT_TRUE(hasPath(*text, row.path)) << row.path;
  auto cfg = ParseConfig(*text);
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_TRUE(ValidateConfig(*cfg).ok());
  // Safe to run anywhere: no self-limits, loopback ZooKeeper.
  EXPECT_TRUE(cfg->Limit.CpuDisable);
  EXPECT_TRUE(cfg->Limit.MemoryDisable);
  // rfind with position 0 is a prefix test: it can match just at the start.
  EXPECT_EQ(cfg->Zk.rfind("127.0.0.1:", 0), 0u) << cfg->Zk;
}

}  // namespace
}  // namespace agent::config
