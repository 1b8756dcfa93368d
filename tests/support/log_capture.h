// Sends the process log of a test binary into a temporary directory for the whole run, so that
// a test can read the lines one call wrote.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "log/log.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace agent::testing {

class LogDirEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    dir() = std::make_unique<testsupport::TempDir>("test_log");
    log::InitLogger(dir()->path().string(), "agent", ".log", 0, "DEBUG");
  }
  void TearDown() override {
    log::Flush();
    dir().reset();
  }
  static std::unique_ptr<testsupport::TempDir>& dir() {
    static std::unique_ptr<testsupport::TempDir> d;
    return d;
  }
};

inline ::testing::Environment* const kLogDirEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogDirEnvironment);

// The log text written while f ran.
inline std::string LoggedBy(const std::function<void()>& f) {
  log::Flush();
  const size_t before = testsupport::ReadAllFiles(LogDirEnvironment::dir()->path()).size();
  f();
  log::Flush();
  return testsupport::ReadAllFiles(LogDirEnvironment::dir()->path()).substr(before);
}

}  // namespace agent::testing
