// Binding cfg.json to GlobalConfig: key matching, types and ranges, missing blocks, the load
// checks and the exact failure lines of a load.
#include "config/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.h"

namespace agent::config {
namespace {

namespace fs = std::filesystem;

// One input with its own check, so that cases looking at different fields can share a loop. The
// check is run after a successful parse.
struct BindCase {
  std::string name;
  std::string json;
  std::function<void(const GlobalConfig&)> check;  // for a successful parse
};

// An exact key wins over one that differs in case, whichever comes first in the file. Unknown keys
// are skipped whatever they hold, and a missing or null block or value leaves the field at its
// zero value.
TEST(ParseConfig, BindsKeysByExactThenCaseInsensitiveMatch) {
  const std::vector<BindCase> cases = {
      {"exact", R"({"ip":"10.0.0.1"})", [](auto& c) { EXPECT_EQ(c.Ip, "10.0.0.1"); }},
      {"any case", R"({"IP":"10.0.0.2"})", [](auto& c) { EXPECT_EQ(c.Ip, "10.0.0.2"); }},
      {"exact preferred after", R"({"IP":"x","ip":"y"})", [](auto& c) { EXPECT_EQ(c.Ip, "y"); }},
      {"exact preferred before", R"({"ip":"y","Ip":"x"})", [](auto& c) { EXPECT_EQ(c.Ip, "y"); }},
      {"plugin lower", R"({"plugin":{"dir":"/p"}})",
       [](auto& c) { EXPECT_EQ(c.Plugin.Dir, "/p"); }},
      {"plugin upper", R"({"PLUGIN":{"DIR":"/p","Wget":"http://127.0.0.1/"}})",
       [](auto& c) {
         // Case is ignored at each level of nesting, for the block's name as well as for the keys
         // in it.
         EXPECT_EQ(c.Plugin.Dir, "/p");
         EXPECT_EQ(c.Plugin.Wget, "http://127.0.0.1/");
       }},
      {"nested list block", R"({"collector":{"diskstats":{"devicename":{"whitelist":["sd"]}}}})",
       [](auto& c) {
         EXPECT_EQ(c.Collector.DiskStats.DeviceName.WhiteList, std::vector<std::string>{"sd"});
       }},
      {"unknown keys ignored",
       R"({"nope":[1,{"a":2}],"transfer":{"extra":"x","interval":30},"log":{"logprefix":"agent"}})",
       [](auto& c) {
         EXPECT_EQ(c.Transfer.Interval, 30);
         EXPECT_EQ(c.Log.LogPrefix, "agent");
       }},
      {"missing blocks", R"({})",
       [](auto& c) {
         EXPECT_EQ(c.Transfer.Interval, 0);
         EXPECT_FALSE(c.Http.Enabled);
         EXPECT_TRUE(c.Collector.IfacePrefix.empty());
       }},
      {"null blocks and values",
       R"({"transfer":null,"log":{"logdir":null},"collector":{"ifaceprefix":null,"filesys":null}})",
       [](auto& c) {
         EXPECT_EQ(c.Transfer.Addr, "");
         EXPECT_EQ(c.Log.LogDir, "");
         EXPECT_TRUE(c.Collector.IfacePrefix.empty());
       }},
      {"null document", "null", [](auto& c) { EXPECT_EQ(c.Zk, ""); }},
      {"every kind",
       R"({"limit":{"cpu_disable":true,"cpu":12,"memory":2147483647},
           "package":{"size":-5},"collector":{"ifaceprefix":["eth",null,"bond"]}})",
       [](auto& c) {
         EXPECT_TRUE(c.Limit.CpuDisable);
         EXPECT_DOUBLE_EQ(c.Limit.Cpu, 12.0);
         // The largest value that Memory takes, 2^31 - 1. The next test shows 3000000000 being
         // refused.
         EXPECT_EQ(c.Limit.Memory, 2147483647);
         // Parsing accepts a negative size, as the value is within the integer's range.
         EXPECT_EQ(c.Package.Size, -5);
         // A null item keeps its place in the list as empty text and is not dropped, so the list
         // still has three entries.
         EXPECT_EQ(c.Collector.IfacePrefix, (std::vector<std::string>{"eth", "", "bond"}));
       }},
      {"real with fraction", R"({"limit":{"cpu":12.5,"memory":-2147483648}})",
       [](auto& c) {
         EXPECT_DOUBLE_EQ(c.Limit.Cpu, 12.5);
         // The lowest value that Memory takes, -2^31.
         EXPECT_EQ(c.Limit.Memory, -2147483648LL);
       }},
      // The dump writes a real below 1e21 in plain digits; it must load again.
      {"real written as a long integer", R"({"limit":{"cpu":100000000000000000000}})",
       [](auto& c) { EXPECT_DOUBLE_EQ(c.Limit.Cpu, 1e20); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = ParseConfig(tc.json);
    // ASSERT and not EXPECT, since the check below dereferences the result.
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    tc.check(*cfg);
  }
}

// Integers must be written as integers: 1e3 and 1.0 are refused although their values are whole.
// 9223372036854775808 is one above the largest signed 64-bit value, and 3000000000 fits 64 bits
// but not the 32-bit range of limit.memory. Text is not converted to a number or a bool, nor 1 to
// true.
TEST(ParseConfig, WrongTypeOrRangeFailsTheWholeParse) {
  struct Case {
    std::string json;
    // Empty for the two inputs that are not valid JSON. Empty text is found in any message, so
    // those cases ask just for a failure.
    std::string errorNames;  // what the error text must mention
  };
  const std::vector<Case> cases = {
      {R"({"transfer":{"interval":"60"}})", "transfer.interval"},
      {R"({"transfer":{"interval":1.5}})", "transfer.interval"},
      {R"({"transfer":{"interval":1e3}})", "transfer.interval"},
      {R"({"transfer":{"interval":9223372036854775808}})", "transfer.interval"},
      {R"({"transfer":{"interval":100000000000000000000}})", "transfer.interval"},
      {R"({"limit":{"memory":-100000000000000000000}})", "limit.memory"},
      {R"({"limit":{"memory":3000000000}})", "limit.memory"},
      {R"({"limit":{"memory":-3000000000}})", "limit.memory"},
      {R"({"limit":{"memory":1.0}})", "limit.memory"},
      {R"({"limit":{"cpu":"5"}})", "limit.cpu"},
      {R"({"transfer":{"enabled":"true"}})", "transfer.enabled"},
      {R"({"transfer":{"enabled":1}})", "transfer.enabled"},
      {R"({"ip":10})", "ip"},
      {R"({"collector":{"ifaceprefix":"eth"}})", "collector.ifaceprefix"},
      {R"({"collector":{"ifaceprefix":["eth",1]}})", "collector.ifaceprefix"},
      {R"({"transfer":5})", "transfer"},
      {R"({"collector":{"filesys":{"mountPoint":[]}}})", "collector.filesys.mountPoint"},
      {R"([{"ip":"10.0.0.1"}])", "configuration"},
      {R"({"ip":"a",})", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto cfg = ParseConfig(tc.json);
    ASSERT_FALSE(cfg.ok());
    EXPECT_NE(cfg.error().find(tc.errorNames), std::string::npos) << cfg.error();
  }
}

// The prefix must match exactly, with its case, and a queue length of 0 is still valid. The other
// fields keep their defaults, so the outcome rests on these two.
TEST(ValidateConfig, RequiresAgentPrefixAndNonNegativeQueue) {
  struct Case {
    std::string prefix;
    int64_t queueLen;
    std::string errorNames;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"agent", 0, ""},
      {"agent", 100000, ""},
      {"", 10, "log.logprefix must be \"agent\""},
      {"agent_x", 10, "log.logprefix must be \"agent\""},
      {"Agent", 10, "log.logprefix must be \"agent\""},
      {"agent", -1, "package.queuelen must not be negative"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix + " " + std::to_string(tc.queueLen));
    GlobalConfig cfg;
    cfg.Log.LogPrefix = tc.prefix;
    cfg.Package.QueueLen = tc.queueLen;
    base::Status s = ValidateConfig(cfg);
    if (tc.errorNames.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
    } else {
      // Stops the test here if validation passed, as there would be no message to look into.
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.message().find(tc.errorNames), std::string::npos) << s.message();
    }
  }
}

TEST(ValidateConfig, HttpAllowTakesAddressBlocksOnly) {
  struct Case {
    std::vector<std::string> allow;
    const char* bad;  // the item the error names; nullptr: valid
  };
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{"10.0.0.0/8", "192.168.1.7", "10.1.2.3/8", "0.0.0.0/0", "10.0.0.0/32"}, nullptr},
      {{"2001:db8::/32", "::1", "::/0", "fe80::1/128", "::ffff:10.0.0.0/104"}, nullptr},
      {{"10.0.0.0/8", "10.0.0.0/33"}, "10.0.0.0/33"},
      {{"2001:db8::/129"}, "2001:db8::/129"},
      {{"10.0.0.0/"}, "10.0.0.0/"},
      {{"10.0.0.0/-1"}, "10.0.0.0/-1"},
      {{"10.0.0.0/+8"}, "10.0.0.0/+8"},
      {{"10.0.0.0/0008"}, "10.0.0.0/0008"},
      {{"10.0.0.0/8/8"}, "10.0.0.0/8/8"},
      {{"10.0.0/8"}, "10.0.0/8"},
      {{" 10.0.0.0/8"}, " 10.0.0.0/8"},
      {{"10.0.0.0/8 "}, "10.0.0.0/8 "},
      {{"[::1]/128"}, "[::1]/128"},
      {{"fe80::1%eth0"}, "fe80::1%eth0"},
      {{"localhost"}, "localhost"},
      {{""}, ""},  // a null item reads as empty text
  };
  for (const auto& tc : cases) {
    GlobalConfig cfg;
    // The default prefix is empty, which validation refuses. Without this line the valid lists
    // would fail for a reason that has nothing to do with http.allow.
    cfg.Log.LogPrefix = "agent";
    cfg.Http.Allow = tc.allow;
    // Shows the last item, which in each failing case is the one at fault.
    SCOPED_TRACE(tc.allow.empty() ? "(none)" : tc.allow.back());
    base::Status s = ValidateConfig(cfg);
    if (tc.bad == nullptr) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(
        s.message().rfind("http.allow: \"" + std::string(tc.bad) + "\" is not an address block", 0),
        0u)
        << s.message();
  }
}

// The published configuration is shared by the whole process, so each test starts by publishing a
// default one. Otherwise it would see what the test before it had loaded.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends the test if there is no temporary directory, before any file is written to a wrong
    // place.
    ASSERT_FALSE(dir_.path().empty());
    Publish(std::make_shared<const GlobalConfig>());
  }
  // Returns the full path for the load. Writing a name a second time replaces the old contents,
  // which the reload test relies on for cfg.json.
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = (dir_ / name).string();
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before a load opens it.
    std::ofstream(p) << text;
    return p;
  }
  testsupport::TempDir dir_{"agent_config_test"};
};

TEST_F(LoadConfigTest, SuccessPublishesAndRemembersThePath) {
  const std::string path = write(
      "cfg.json", R"({"ip":"10.1.2.3","log":{"logprefix":"agent"},"transfer":{"token":"t"}})");
  ASSERT_TRUE(TryLoadConfig(path, false).ok());
  EXPECT_EQ(Get()->Ip, "10.1.2.3");
  EXPECT_EQ(Get()->Transfer.Token, "t");
  // The path is kept apart from the configuration's own fields and is read back through
  // ConfigFile().
  EXPECT_EQ(ConfigFile(), path);
}

// A reload keeps the address resolved at start-up when the file names none; a file that names
// one replaces it.
TEST_F(LoadConfigTest, ReloadKeepsTheRunningIpWhenTheFileHasNone) {
  auto running = std::make_shared<GlobalConfig>();
  running->Ip = "10.9.8.7";
  Publish(running);
  // Empty text, a host name and an incomplete address all count as naming no address, so each of
  // them keeps 10.9.8.7.
  for (const char* ip : {"", "localhost", "10.1.2"}) {
    SCOPED_TRACE(ip);
    const std::string path = write(
        "cfg.json", R"({"ip":")" + std::string(ip) + R"(","log":{"logprefix":"agent"},"zk":"z"})");
    ASSERT_TRUE(TryReloadConfig(path, false).ok());
    EXPECT_EQ(Get()->Ip, "10.9.8.7");
    // Shows that the reload did publish the new file. The kept address alone would look the same
    // if nothing had been loaded.
    EXPECT_EQ(Get()->Zk, "z");
  }
  const std::string named = write("cfg.json", R"({"ip":"10.1.2.3","log":{"logprefix":"agent"}})");
  ASSERT_TRUE(TryReloadConfig(named, false).ok());
  EXPECT_EQ(Get()->Ip, "10.1.2.3");
  // The start-up load takes the file as it is.
  const std::string none = write("cfg.json", R"({"ip":"","log":{"logprefix":"agent"}})");
  ASSERT_TRUE(TryLoadConfig(none, false).ok());
  EXPECT_EQ(Get()->Ip, "");
}

TEST_F(LoadConfigTest, HttpAllowListLoadsAndABadBlockFailsTheLoad) {
  const std::string good = write("allow.json", R"({"log":{"logprefix":"agent"},
      "http":{"allow":["10.0.0.0/8","2001:db8::/32","192.0.2.7"]}})");
  ASSERT_TRUE(TryLoadConfig(good, false).ok());
  // Holds the snapshot, so that the last check can tell whether the failed load put another in its
  // place.
  const auto loaded = Get();
  EXPECT_EQ(loaded->Http.Allow,
            (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "192.0.2.7"}));
  const std::string bad = write("allow_bad.json", R"({"log":{"logprefix":"agent"},
      "http":{"allow":["10.0.0.0/8","10.0.0.0/33"]}})");
  base::Status s = TryLoadConfig(bad, false);
  ASSERT_FALSE(s.ok());
  // The whole message is compared: the load's prefix and path, then the text from ValidateConfig
  // with the bad item in quotes.
  EXPECT_EQ(s.message(), "[ERROR][config][LoadConfig] config file: " + bad +
                             " invalid: http.allow: \"10.0.0.0/33\" is not an address block "
                             "(address or address/prefix length)");
  // Compares pointers, not contents. Publishing even an equal copy would fail here.
  EXPECT_EQ(Get(), loaded);
}

TEST_F(LoadConfigTest, FailuresGiveTheFatalLineAndKeepTheCurrentSnapshot) {
  auto before = std::make_shared<GlobalConfig>();
  before->Ip = "10.9.9.9";
  Publish(before);
  // This file fails while it is parsed, as the number is out of range. The two after it parse and
  // are then refused by ValidateConfig, so their lines say "invalid" and not "fail".
  const std::string parseBad = write("bad.json", R"({"limit":{"memory":3000000000}})");
  const std::string prefixBad = write("prefix.json", R"({"log":{"logprefix":"agent_x"}})");
  const std::string queueBad =
      write("queue.json", R"({"log":{"logprefix":"agent"},"package":{"queuelen":-1}})");
  // Never created, so the load finds no file at this path. The directory in the cases below covers
  // the other side: a path that exists but cannot be read as a file.
  const std::string missing = (dir_ / "absent.json").string();
  struct Case {
    std::string path;
    // A prefix is enough, because some messages go on with text from the system or the parser.
    std::string line;  // the message starts with this
  };
  const std::vector<Case> cases = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {missing, "[ERROR][config][LoadConfig] config file: " + missing +
                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {dir_.path().string(),
       "[ERROR][config][LoadConfig] read config file: " + dir_.path().string() + " fail: "},
      {parseBad,
       "[ERROR][config][LoadConfig] parse config file: " + parseBad + " fail: key limit.memory"},
      {prefixBad, "[ERROR][config][LoadConfig] config file: " + prefixBad +
                      " invalid: log.logprefix must be \"agent\", found \"agent_x\""},
      {queueBad, "[ERROR][config][LoadConfig] config file: " + queueBad +
                     " invalid: package.queuelen must not be negative, found -1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    base::Status s = TryLoadConfig(tc.path, true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().substr(0, tc.line.size()), tc.line) << s.message();
    // The same snapshot object must still be published after each failure, so a bad file cannot
    // disturb a running agent.
    EXPECT_EQ(Get(), before);
  }
}

// Unlike TryLoadConfig, LoadConfig does not return on failure. EXPECT_EXIT runs it in a child
// process and matches the pattern against what the child wrote to stderr. The brackets are escaped
// because the text is a regular expression, and ".*" stands for the temporary path.
TEST_F(LoadConfigTest, LoadConfigEndsTheProcessWithStatusOne) {
  const std::string path = write("prefix.json", R"({"log":{"logprefix":""}})");
  EXPECT_EXIT(LoadConfig(path, true), ::testing::ExitedWithCode(1),
              "\\[ERROR\\]\\[config\\]\\[LoadConfig\\] config file: .* invalid: log.logprefix "
              "must be \"agent\", found \"\"");
}

}  // namespace
}  // namespace agent::config
