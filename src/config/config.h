// The agent's configuration record, one immutable snapshot at a time. Readers take a snapshot
// with Get(); a load or a write-back publishes a whole new one, so no reader sees a mix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace agent::config {

struct PluginConfig {
  std::string Dir;   // "dir"
  std::string Wget;  // "wget"
};

struct HeartbeatConfig {
  std::string Addr;           // "addr"
  std::string Ns;             // "ns"
  bool Enabled = false;       // "enabled"
  int64_t Interval = 0;       // "interval"
  int64_t Timeout = 0;        // "timeout"
  int64_t AliveInterval = 0;  // "alive_interval"
};

struct TransferConfig {
  std::string Addr;      // "addr"
  std::string Ns;        // "ns"
  std::string Gray;      // "gray"
  bool Enabled = false;  // "enabled"
  int64_t Interval = 0;  // "interval"
  int64_t Timeout = 0;   // "timeout"
  std::string Token;     // "token": the agent's own upload token; never logged
};

struct IntervalConfig {
  int64_t Cpu = 0;     // "cpu"
  int64_t Net = 0;     // "net"
  int64_t Mem = 0;     // "mem"
  int64_t Load = 0;    // "load"
  int64_t DiskIo = 0;  // "diskio"
  int64_t Agent = 0;   // "agent"
};

struct LogConfig {
  std::string LogDir;        // "logdir"
  std::string LogPrefix;     // "logprefix"
  std::string LogSuffix;     // "logsuffix"
  int64_t LogSize = 0;       // "logsize", MiB
  int64_t LogTotalSize = 0;  // "logtotalsize", MiB
  std::string LogLevel;      // "loglevel"
  int64_t LogRetention = 0;  // "logretention", seconds
};

struct LimitConfig {
  bool CpuDisable = false;     // "cpu_disable"
  bool MemoryDisable = false;  // "memory_disable"
  double Cpu = 0;              // "cpu", percent of one CPU
  int32_t Memory = 0;          // "memory", MiB
};

struct WhiteBlackList {
  std::vector<std::string> WhiteList;  // "whitelist"
  std::vector<std::string> BlackList;  // "blacklist"
};

struct DiskStatsConfig {
  WhiteBlackList DeviceName;  // "deviceName"
};

struct FileSysConfig {
  WhiteBlackList FileSystem;   // "fileSystem"
  WhiteBlackList MountDevice;  // "mountDevice"
  WhiteBlackList MountPoint;   // "mountPoint"
};

struct CollectorConfig {
  std::vector<std::string> IfacePrefix;  // "ifaceprefix"
  DiskStatsConfig DiskStats;             // "diskstats"
  FileSysConfig FileSys;                 // "filesys"
};

struct HttpConfig {
  bool Enabled = false;    // "enabled"
  int64_t ListenPort = 0;  // "listen_port"
  // "allow": address blocks ("10.0.0.0/8", "2001:db8::/32", a bare address) whose programs may
  // push samples to the host listener besides this host's own
  std::vector<std::string> Allow;
};

struct PackageConfig {
  int64_t Size = 0;       // "size"
  int64_t Frequency = 0;  // "frequency"
  int64_t QueueLen = 0;   // "queuelen"
};

struct ResendConfig {
  bool Enabled = false;       // "enabled"
  int64_t SplitTime = 0;      // "splittime"
  int64_t RetentionTime = 0;  // "retentiontime"
  std::string DataDir;        // "datadir"
  std::string DataDirGray;    // "datadirgray"
};

struct GlobalConfig {
  std::string Ip;  // "ip"
  std::string Zk;  // "zk"
  PluginConfig Plugin;
  HeartbeatConfig Heartbeat;
  TransferConfig Transfer;
  IntervalConfig Interval;
  LogConfig Log;
  LimitConfig Limit;
  CollectorConfig Collector;
  HttpConfig Http;
  PackageConfig Package;
  ResendConfig Resender;  // "resend"
};

using ConfigPtr = std::shared_ptr<const GlobalConfig>;

// The current snapshot; never null (a zero-valued record before the first load). Thread-safe.
ConfigPtr Get();
// Makes cfg current. Thread-safe.
void Publish(ConfigPtr cfg);
// Copies the current snapshot, applies edit and publishes the copy (write-backs such as ip).
// Concurrent Update calls are serialised so none is lost.
void Update(const std::function<void(GlobalConfig&)>& edit);

}  // namespace agent::config
