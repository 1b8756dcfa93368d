// Test stand-ins for the delivery pipeline: a sender that records batches and fails on command,
// a config helper, a temporary spool directory and a capture of the framework log.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cache/delivery_env.h"
#include "cache/sender.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/gauges.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace agent::cache::testing {

using Batches = std::vector<std::vector<define::MetricValue>>;

class FakeSender final : public Sender {
 public:
  // Decides each call: (gray, attempt, call index on that path) -> success.
  std::function<bool(bool, int, int)> ok = [](bool, int, int) { return true; };
  // What a call that ok turns down answers.
  grpc::SendOutcome failure = grpc::SendOutcome::kTransient;

  grpc::SendOutcome Update(const std::vector<define::MetricValue>& batch, int attempt) override {
    return record(false, batch, attempt);
  }
  grpc::SendOutcome UpdateGray(const std::vector<define::MetricValue>& batch) override {
    return record(true, batch, -1);
  }
  // Batches of successful and failed calls, per path.
  std::vector<std::vector<define::MetricValue>> Calls(bool gray) const {
    std::lock_guard lock(mu_);
    return gray ? gray_ : plain_;
  }
  size_t CallCount(bool gray) const { return Calls(gray).size(); }
  // Batches that were accepted, per path.
  std::vector<std::vector<define::MetricValue>> Delivered(bool gray) const {
    std::lock_guard lock(mu_);
    return gray ? grayOk_ : plainOk_;
  }

 private:
  grpc::SendOutcome record(bool gray, const std::vector<define::MetricValue>& batch, int attempt) {
    int call = 0;
    {
      std::lock_guard lock(mu_);
      auto& calls = gray ? gray_ : plain_;
      call = static_cast<int>(calls.size());
      calls.push_back(batch);
    }
    // Decided outside the lock: a test's decision may act on the spool meanwhile.
    const bool good = ok(gray, attempt, call);
    if (good) {
      std::lock_guard lock(mu_);
      (gray ? grayOk_ : plainOk_).push_back(batch);
    }
    return good ? grpc::SendOutcome::kOk : failure;
  }
  mutable std::mutex mu_;  // guards the call lists
  std::vector<std::vector<define::MetricValue>> plain_, gray_, plainOk_, grayOk_;
};

using testsupport::ReadFile;
using testsupport::TempDir;

inline define::MetricValue Sample(int i, const std::string& metric = "sys.host.cpu.usage") {
  define::MetricValue v;
  v.Metric = metric;
  v.Endpoint = "127.0.0.1";
  v.Tags = "cpu=cpu" + std::to_string(i);
  v.Value = i + 0.5;
  v.Timestamp = 1'700'000'000 + i;
  v.MetricType = "gauge";
  v.Frequency = 60;
  return v;
}

inline std::vector<define::MetricValue> Samples(int n, int first = 0) {
  std::vector<define::MetricValue> out;
  for (int i = first; i < first + n; ++i) out.push_back(Sample(i));
  return out;
}

// Publishes a configuration with the delivery settings the tests use, then applies edit.
inline void UseConfig(const std::string& dataDir, const std::string& grayDir,
                      const std::function<void(config::GlobalConfig&)>& edit = {}) {
  auto cfg = std::make_shared<config::GlobalConfig>();
  cfg->Ip = "127.0.0.1";
  cfg->Package.Size = 1000;
  cfg->Package.Frequency = 5;
  cfg->Package.QueueLen = 100;
  cfg->Resender.Enabled = true;
  cfg->Resender.SplitTime = 60;
  cfg->Resender.RetentionTime = 3600;
  cfg->Resender.DataDir = dataDir;
  cfg->Resender.DataDirGray = grayDir;
  if (edit) edit(*cfg);
  config::Publish(cfg);
}

// The surroundings of one test: its clock and sender, counters and gauges of its own.
inline DeliveryEnv TestEnv(base::Clock& clock, Sender& sender, DeliveryCounters& counters,
                           metrics::GaugeSet& gauges) {
  DeliveryEnv env;
  env.clock = &clock;
  env.rand = [](int64_t) { return int64_t{0}; };  // no random pauses
  env.sender = &sender;
  env.counters = &counters;
  env.gauges = &gauges;
  return env;
}

// Points the framework logger at a directory of its own while it lives, and reads back what
// was written there.
class LogCapture {
 public:
  LogCapture() { log::InitLogger(dir_.path().string(), "agent", ".log", 0, "DEBUG"); }
  ~LogCapture() { log::InitLogger("", "", "", 0, ""); }
  std::string Text() const {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      all += testsupport::ReadFile(e.path());
    }
    return all;
  }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  testsupport::TempDir dir_{"cache_log"};
};

// Waits (in real time, up to 5 s) until cond holds; returns whether it did.
inline bool Eventually(const std::function<bool()>& cond) {
  return testsupport::WaitUntil(cond, std::chrono::seconds(5), std::chrono::milliseconds(1));
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace agent::cache::testing
