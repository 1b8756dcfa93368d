// Command-line parsing and the computed default of -c.
#include "main/flags.h"

#include <gtest/gtest.h>

namespace agent::main {
namespace {

// Runs tables of argument lists and paths through ParseFlags, Usage and DefaultConfigPath and
// compares the results with literal text. This path is handed to ParseFlags as the value of -c
// when the flag is absent, and to Usage for the help text, so the same constant appears in both
// expectations. The parser's answer comes back as a status, a message and the flags.
const std::string kDefault = "/opt/agent/etc/cfg.json";

TEST(ParseFlags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, data;
    bool version, upload;
  };
  // Only an absent -c yields the default: "-c=" is a given, empty value and replaces it. The value
  // starts after the first equals sign, so "--c=a=b" yields "a=b".
  const std::vector<Case> cases = {
      {{}, kDefault, "", false, false},
      {{"-c", "/x.json"}, "/x.json", "", false, false},
      {{"--c", "/x.json"}, "/x.json", "", false, false},
      {{"-c=/x.json"}, "/x.json", "", false, false},
      {{"--c=a=b"}, "a=b", "", false, false},
      {{"-c="}, "", "", false, false},
      {{"-c", "-v"}, "-v", "", false, false},  // a text flag takes the next word as is
      {{"-v"}, kDefault, "", true, false},
      {{"--v=true"}, kDefault, "", true, false},
      {{"-v=false"}, kDefault, "", false, false},
      {{"-v=1", "-v=F"}, kDefault, "", false, false},  // the last one counts
      {{"-u", "-d", "[1]"}, kDefault, "[1]", false, true},
      {{"-u=T", "--d=[1]", "-c", "c.json"}, "c.json", "[1]", false, true},
      {{"-v", "rest", "-bogus"}, kDefault, "", true, false},  // flags end at a plain word
      {{"--", "-bogus"}, kDefault, "", false, false},
      {{"-", "-bogus"}, kDefault, "", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    FlagResult r = ParseFlags(tc.args, kDefault, "agent");
    // A status of -1 means that parsing neither failed nor asked for help. ASSERT leaves the test
    // at the first row that breaks this, so later rows are not run.
    ASSERT_EQ(r.exitStatus, -1) << r.message;
    EXPECT_EQ(r.flags.config, tc.config);
    EXPECT_EQ(r.flags.data, tc.data);
    EXPECT_EQ(r.flags.version, tc.version);
    EXPECT_EQ(r.flags.upload, tc.upload);
  }
}

TEST(ParseFlags, RefusalsAndHelpPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string complaint;
  };
  const std::vector<Case> cases = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-v", "--config", "a"}, 2, "flag provided but not defined: -config"},
      {{"-c"}, 2, "flag needs an argument: -c"},
      {{"-v=yes"}, 2, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-u="}, 2, "invalid boolean value \"\" for -u: parse error"},
      {{"---c", "x"}, 2, "bad flag syntax: ---c"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-v", "-help"}, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    FlagResult r = ParseFlags(tc.args, kDefault, "agent");
    EXPECT_EQ(r.exitStatus, tc.status);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check. The empty complaint of the help rows matches any message, so those rows rest on the
    // status and the usage text.
    EXPECT_EQ(r.message.rfind(tc.complaint, 0), 0u) << r.message;
    EXPECT_NE(r.message.find(Usage(kDefault, "agent")), std::string::npos) << r.message;
  }
}

// The refusal test compares messages with whatever Usage returns, so the literal wording and
// spacing are pinned only here.
TEST(Usage, ListsEveryFlagWithHelpAndDefault) {
  const std::string u = Usage(kDefault, "bin/agent");
  EXPECT_EQ(u,
            "Usage of bin/agent:\n"
            "  -c string\n"
            "    \tconfiguration file, json format (default \"/opt/agent/etc/cfg.json\")\n"
            "  -d string\n"
            "    \tpost data (default \"\")\n"
            "  -u\tupload data (default false)\n"
            "  -v\tshow version (default false)\n");
}

// The parent is taken from argv0 before the working directory is joined. "agent" in /srv therefore
// gives /srv/etc/cfg.json; joining first would give /srv/agent, then /srv, then its parent, the
// root. At the root the parent is the root itself.
TEST(DefaultConfigPath, ParentOfTheBinaryDirectoryMadeAbsolute) {
  struct Case {
    std::string argv0, cwd, want;
  };
  const std::vector<Case> cases = {
      {"/opt/agent/bin/agent", "/srv", "/opt/agent/etc/cfg.json"},
      {"agent", "/srv", "/srv/etc/cfg.json"},
      {"bin/agent", "/home/u", "/home/u/etc/cfg.json"},
      {"./build/agent", "/work/main", "/work/main/etc/cfg.json"},
      {"../x/bin/agent", "/home/u/src", "/home/u/x/etc/cfg.json"},
      {"a/b/c/agent", "/r/", "/r/a/b/etc/cfg.json"},
      {"//opt//agent/bin/./agent", "/", "/opt/agent/etc/cfg.json"},
      {"/agent", "/srv", "/etc/cfg.json"},
      {"/bin/agent", "/srv", "/etc/cfg.json"},
      {"agent", "", "etc/cfg.json"},  // working directory unknown
      {"/opt/bin/agent", "", "/opt/etc/cfg.json"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(DefaultConfigPath(tc.argv0, tc.cwd), tc.want) << tc.argv0 << " in " << tc.cwd;
  }
}

}  // namespace
}  // namespace agent::main
