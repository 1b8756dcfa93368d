// Logger: the process logger's object, a prefix and a level over a RotateLogger.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/rotate.h"

namespace agent::log {

class Logger {
 public:
  // prefix is what Prefix() reports (the file prefix for the process logger). Level starts at 1.
  Logger(std::string prefix, std::unique_ptr<RotateLogger> rotateLogger)
      : prefix_(std::move(prefix)), rotateLogger_(std::move(rotateLogger)) {
    rotateLogger_->SetLevel(1);
  }

  // Hands one line to the rotator (counted always, written when level >= Level()).
  // False once closed. Thread-safe.
  bool Write(int level, std::string_view message) { return rotateLogger_->Write(level, message); }

  // Sets the level from a configuration name (see LevelFromString); thread-safe.
  void SetOutputLevelString(std::string_view name);
  void SetOutputLevel(int level) { rotateLogger_->SetLevel(level); }
  int Level() const { return rotateLogger_->Level(); }
  const std::string& Prefix() const { return prefix_; }

  // See RotateLogger::Flush and RotateLogger::Close.
  void Flush() { rotateLogger_->Flush(); }
  bool FlushFor(std::chrono::milliseconds timeout) { return rotateLogger_->FlushFor(timeout); }
  void Close() { rotateLogger_->Close(); }

  RotateLogger& rotateLogger() { return *rotateLogger_; }

 private:
  const std::string prefix_;
  const std::unique_ptr<RotateLogger> rotateLogger_;
};

}  // namespace agent::log
