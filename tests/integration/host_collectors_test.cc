// The host collectors end to end: the agent runs its load, memory, network, disk I/O and
// filesystem groups every second against the development upstream, while the test reads the
// same kernel files and statfs itself every 250 ms; every delivered figure must lie within what
// the test saw around the sample's time.
#include <gtest/gtest.h>
#include <sys/statfs.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "agent_run.h"
#include "support/files.h"

namespace {
using namespace std::chrono_literals;
using agent::define::MetricValue;
using agent::testsupport::ReadFile;

// What the test read at one moment.
struct Reading {
  double t = 0;  // Unix seconds
  double load1 = 0;
  double memUsedKb = 0, memTotalKb = 0;
  std::map<std::string, double> netInBytes, diskReads;
  double rootUsedBytes = -1;  // statfs of "/": blocks in use
};

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Reading readNow() {
  Reading r;
  r.t = nowSeconds();
  std::istringstream(ReadFile("/proc/loadavg")) >> r.load1;
  std::map<std::string, double> mem;
  std::istringstream meminfo(ReadFile("/proc/meminfo"));
  for (std::string key, unit; meminfo >> key;) {
    double v = 0;
    meminfo >> v;
    std::getline(meminfo, unit);
    mem[key] = v;
  }
  r.memTotalKb = mem["MemTotal:"];
  const double free = mem["MemAvailable:"] != 0
                          ? mem["MemAvailable:"]
                          : mem["MemFree:"] + mem["Buffers:"] + mem["Cached:"];
  r.memUsedKb = r.memTotalKb - free;
  std::istringstream dev(ReadFile("/proc/net/dev"));
  for (std::string line; std::getline(dev, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    double bytes = 0;
    std::istringstream(line.substr(colon + 1)) >> bytes;
    r.netInBytes[name] = bytes;
  }
  std::istringstream disks(ReadFile("/proc/diskstats"));
  for (std::string line; std::getline(disks, line);) {
    std::istringstream in(line);
    std::string major, minor, name;
    double reads = 0;
    if (in >> major >> minor >> name >> reads) r.diskReads[name] = reads;
  }
  struct statfs s {};
  if (::statfs("/", &s) == 0) {
    r.rootUsedBytes = static_cast<double>(s.f_blocks - s.f_bfree) * static_cast<double>(s.f_frsize);
  }
  return r;
}

// Whether a delivered rate over the agent's last one-second refresh before the pass that began
// at Unix second t can be the counter's growth: the refresh period started somewhere in
// [t - 2.25, t + 1], so the growth lies between the least growth over any 0.75 s and the most
// over any 1.25 s within that span of readings (counters only grow).
bool rateFits(double rate, double t, const std::vector<Reading>& rs,
              const std::function<double(const Reading&)>& counter) {
  double lo = INFINITY, hi = -INFINITY;
  for (size_t i = 0; i < rs.size(); ++i) {
    if (rs[i].t < t - 2.5 || rs[i].t > t + 1) continue;
    for (size_t j = i + 1; j < rs.size(); ++j) {
      const double span = rs[j].t - rs[i].t, grew = counter(rs[j]) - counter(rs[i]);
      if (span >= 1.25 && span < 1.6) hi = std::max(hi, grew);
      if (span > 0.5 && span <= 0.75) lo = std::min(lo, grew);
    }
  }
  if (!std::isfinite(lo) || !std::isfinite(hi)) return true;  // no readings to judge by
  return rate >= lo - 0.5 && rate <= hi + 0.5;  // the sample is rounded to one decimal
}

// Readings within `around` seconds of t.
std::vector<const Reading*> near(const std::vector<Reading>& rs, double t, double around) {
  std::vector<const Reading*> out;
  for (const auto& r : rs) {
    if (std::abs(r.t - (t + 0.5)) <= around) out.push_back(&r);
  }
  return out;
}

TEST(HostCollectorsEndToEnd, DeliveredFiguresMatchTheKernelsOwn) {
  agent::testsupport::AgentRun run("agent_host");
  std::string why;
  ASSERT_TRUE(run.StartUpstream(&why)) << why;
  agent::testsupport::RunConfig rc;
  rc.net = rc.mem = rc.load = rc.diskio = rc.transferInterval = 1;
  rc.collector = R"({"ifaceprefix": [],
      "diskstats": {"deviceName": {"whitelist": [".*"], "blacklist": []}},
      "filesys": {"fileSystem": {"whitelist": [], "blacklist": []},
                  "mountDevice": {"whitelist": [], "blacklist": []},
                  "mountPoint": {"whitelist": ["^/$"], "blacklist": []}}})";
  ASSERT_TRUE(run.StartAgent(rc));

  // Wait for the first samples of the memory group, then read alongside for six seconds.
  ASSERT_TRUE(agent::testsupport::WaitLong([&] {
    for (const auto& v : run.Updates()) {
      if (v.Metric == "sys.host.memory.used") return true;
    }
    return false;
  })) << ReadFile(run.dir() / "agent.err");
  std::vector<Reading> readings;
  const double start = nowSeconds();
  while (nowSeconds() < start + 6) {
    readings.push_back(readNow());
    std::this_thread::sleep_for(250ms);
  }
  std::this_thread::sleep_for(2s);  // the last passes reach the upstream
  const auto delivered = run.Updates();

  std::map<std::string, int> checked;
  for (const MetricValue& v : delivered) {
    const double t = static_cast<double>(v.Timestamp);
    if (t < start + 2.5 || t > start + 5) continue;  // samples the readings surround
    SCOPED_TRACE(v.Metric + " " + v.Tags + " at " + std::to_string(v.Timestamp));
    EXPECT_EQ(v.Frequency, 1);
    EXPECT_EQ(v.Endpoint, "127.0.0.42");
    const auto around = near(readings, t, 2);
    ASSERT_FALSE(around.empty());
    auto within = [&](double value, double slack, const std::function<double(const Reading&)>& f) {
      double lo = INFINITY, hi = -INFINITY;
      for (const Reading* r : around) {
        lo = std::min(lo, f(*r));
        hi = std::max(hi, f(*r));
      }
      EXPECT_GE(value, lo - slack);
      EXPECT_LE(value, hi + slack);
      ++checked[v.Metric];
    };
    if (v.Metric == "sys.host.loadavg1min") {
      within(v.Value, 0.06, [](const Reading& r) { return r.load1; });
    } else if (v.Metric == "sys.host.memory.used") {
      within(v.Value, readings[0].memTotalKb * 0.01, [](const Reading& r) { return r.memUsedKb; });
    } else if (v.Metric == "sys.host.net.in.bytes") {
      const std::string iface = v.Tags.substr(std::string("iface=").size());
      EXPECT_TRUE(rateFits(v.Value, t, readings, [&](const Reading& r) {
        return r.netInBytes.at(iface);
      })) << v.Value;
      ++checked[v.Metric];
    } else if (v.Metric == "sys.host.disk.io.read.requests") {
      const std::string device = v.Tags.substr(std::string("device=").size());
      EXPECT_TRUE(rateFits(v.Value, t, readings, [&](const Reading& r) {
        return r.diskReads.at(device);
      })) << v.Value;
      ++checked[v.Metric];
    } else if (v.Metric == "sys.host.disk.df.used") {
      EXPECT_EQ(v.Tags.substr(v.Tags.find(",mount=")), ",mount=/");
      within(v.Value, 64.0 * 1024 * 1024, [](const Reading& r) { return r.rootUsedBytes; });
    }
  }
  // Every kind was delivered and checked (the disk group only where a device has been read).
  for (const char* m : {"sys.host.loadavg1min", "sys.host.memory.used", "sys.host.net.in.bytes",
                        "sys.host.disk.df.used"}) {
    EXPECT_GE(checked[m], 2) << m;
  }
  bool anyDiskRead = false;
  for (const auto& [name, reads] : readings[0].diskReads) anyDiskRead |= reads > 0;
  if (anyDiskRead) {
    EXPECT_GE(checked["sys.host.disk.io.read.requests"], 2);
  }
}

}  // namespace
