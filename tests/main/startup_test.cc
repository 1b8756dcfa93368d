// Start-up pieces: the address pattern, the crash-log redirection and the stop signals.
#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "file/file.h"
#include "support/temp_dir.h"

namespace agent::main {
namespace {

namespace fs = std::filesystem;

TEST(IpConfigured, AnyDottedQuadInsideCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},  {"host-10.1.2.3", true}, {"1.2.3.4567", true},
      {"999.1.1.1", true}, {"localhost", false},    {"", false},
      {"10.1.2", false},   {"10.1.2.x", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(ipConfigured(ip), want) << ip;
}

class FatalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    target_ = ::open((dir_ / "target").c_str(), O_WRONLY | O_CREAT, 0600);
  }
  void TearDown() override { ::close(target_); }
  testsupport::TempDir dir_{"agent_startup_test"};
  int target_ = -1;  // stands in for standard error
};

TEST_F(FatalLog, AppendsTheStartLineAndRedirectsTheDescriptor) {
  const fs::path fatal = dir_ / "log" / "fatal.log";
  fs::create_directories(fatal.parent_path());
  std::ofstream(fatal) << "earlier run\n";
  catchFatalInfo((dir_ / "log").string() + "/", target_);
  const std::string redirected = "written after the redirection\n";
  ASSERT_EQ(::write(target_, redirected.data(), redirected.size()),
            static_cast<ssize_t>(redirected.size()));

  auto text = file::ToString(fatal.string());
  ASSERT_TRUE(text.ok());
  std::istringstream lines(*text);
  std::string first, start, last;
  std::getline(lines, first);
  std::getline(lines, start);
  std::getline(lines, last);
  EXPECT_EQ(first, "earlier run");
  EXPECT_TRUE(std::regex_match(
      start, std::regex(R"(agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} [+-]\d{4} \S+ )"
                        R"(m=\+\d+\.\d{9})")))
      << start;
  EXPECT_EQ(last + "\n", redirected);
}

TEST_F(FatalLog, NewFileIsNotOpenToOthers) {
  catchFatalInfo(dir_.path().string(), target_);
  const fs::path fatal = dir_ / "fatal.log";
  ASSERT_TRUE(fs::exists(fatal));
  EXPECT_EQ(fs::status(fatal).permissions() & (fs::perms::others_all | fs::perms::owner_exec),
            fs::perms::none);
}

TEST_F(FatalLog, UnopenableFileLeavesTheDescriptorAlone) {
  catchFatalInfo((dir_ / "no" / "such" / "dir").string(), target_);
  const std::string line = "still the old target\n";
  ASSERT_EQ(::write(target_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto text = file::ToString((dir_ / "target").string());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, line);
}

TEST(Stop, ReturnsOnEachTerminationSignal) {
  blockStopSignals();  // this thread only; the signals are raised at it
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(stop());
  }
  EXPECT_EQ(signalText(SIGINT), "interrupt");
  EXPECT_EQ(signalText(SIGTERM), "terminated");
  EXPECT_EQ(signalText(SIGQUIT), "quit");
}

}  // namespace
}  // namespace agent::main
