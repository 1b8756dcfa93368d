// The system log as a source of kernel lines: the file followed by name from its start, the
// "kernel:" lines picked out and their syslog times read in the local year.
#pragma once

#include "base/clock.h"
#include "file/tailer.h"
#include "klog/source.h"
#include "klog/syslog_line.h"

namespace agent::klog {

class FileSource final : public Source {
 public:
  FileSource(std::string path, base::Clock& clock)
      : tailer_(std::move(path), clock), reader_(clock) {}
  std::string Describe() const override { return "file " + tailer_.path(); }
  base::Status Start() override { return tailer_.Start(); }
  bool Next(KernelLine& out, std::stop_token stop) override {
    std::string_view line;
    while (tailer_.Next(line, stop)) {
      if (reader_.Read(line, out)) return true;
    }
    return false;
  }
  bool TryNext(KernelLine& out) override {
    std::string_view line;
    while (tailer_.TryNext(line)) {
      if (reader_.Read(line, out)) return true;
    }
    return false;
  }
  int WaitFd() const override { return tailer_.Fd(); }
  std::optional<std::chrono::nanoseconds> LookAgainIn() const override {
    return tailer_.LookAgainIn();
  }
  void Woken() override { tailer_.Woken(); }

 private:
  file::Tailer tailer_;
  SyslogLineReader reader_;
};

}  // namespace agent::klog
