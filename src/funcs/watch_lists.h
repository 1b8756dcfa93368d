// The watched processes and ports the heartbeat server assigns to this host: two lists that the
// plugin synchronisation replaces as a whole and the process watcher and port checks read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace agent::funcs {

// One watched entry: ProcessType 1 matches the command's base name ("cmd"), 2 a text inside the
// arguments ("arg"); any other type matches nothing.
struct MonitorProcess {
  std::string ProcessName;
  int32_t ProcessType = 0;
  bool operator==(const MonitorProcess&) const = default;
};

using ProcessList = std::shared_ptr<const std::vector<MonitorProcess>>;
using PortList = std::shared_ptr<const std::vector<uint32_t>>;

// Both lists, each published whole: a reader takes one and works on it while a newer one may be
// published. Thread-safe.
class WatchLists {
 public:
  WatchLists()
      : processes_(std::make_shared<const std::vector<MonitorProcess>>()),
        ports_(std::make_shared<const std::vector<uint32_t>>()) {}

  ProcessList MonitorProcesses() const { return processes_.load(); }
  PortList Ports() const { return ports_.load(); }
  // Replaces both lists (each reader sees either the old or the new list of each).
  void Replace(std::vector<MonitorProcess> processes, std::vector<uint32_t> ports) {
    processes_.store(std::make_shared<const std::vector<MonitorProcess>>(std::move(processes)));
    ports_.store(std::make_shared<const std::vector<uint32_t>>(std::move(ports)));
  }

 private:
  std::atomic<ProcessList> processes_;
  std::atomic<PortList> ports_;
};

}  // namespace agent::funcs
