// The table of configuration keys.
#include "config/keys.h"

#include <array>

namespace agent::config {
namespace {

// Ties each dotted path to a captureless lambda that returns a pointer to one field of the
// GlobalConfig it is handed. The pointer converts to FieldRef, so the member's C++ type picks the
// variant alternative, and with it the overload a visitor runs. Rows hold no pointer into a
// particular configuration, which lets one constant table serve both loading a new record and
// dumping a copy. KindName names the same alternatives, and SplitPath cuts a path into the blocks
// and the leaf that lead to its value.
#define KEY(path, member)                                       \
  KeyRow {                                                      \
    path, [](GlobalConfig& c) -> FieldRef { return &c.member; } \
  }
// The trailing true sets KeyRow::secret. The dump reads a secret field with
// std::get<std::string*>, which throws for another type, so the member must be a std::string.
#define SECRET_KEY(path, member)                                      \
  KeyRow {                                                            \
    path, [](GlobalConfig& c) -> FieldRef { return &c.member; }, true \
  }

// The order matters twice: the dump writes members in it, and ParseConfig stops at the first row
// that fails, so it also decides which error is reported. A path need not resemble its member, as
// resend.enabled and Resender.Enabled show.
const auto kKeys = std::to_array<KeyRow>({
    KEY("ip", Ip),
    KEY("zk", Zk),
    KEY("Plugin.dir", Plugin.Dir),
    KEY("Plugin.wget", Plugin.Wget),
    KEY("heartbeat.addr", Heartbeat.Addr),
    KEY("heartbeat.ns", Heartbeat.Ns),
    KEY("heartbeat.enabled", Heartbeat.Enabled),
    KEY("heartbeat.interval", Heartbeat.Interval),
    KEY("heartbeat.timeout", Heartbeat.Timeout),
    KEY("heartbeat.alive_interval", Heartbeat.AliveInterval),
    KEY("transfer.addr", Transfer.Addr),
    KEY("transfer.ns", Transfer.Ns),
    KEY("transfer.gray", Transfer.Gray),
    KEY("transfer.enabled", Transfer.Enabled),
    KEY("transfer.interval", Transfer.Interval),
    KEY("transfer.timeout", Transfer.Timeout),
    SECRET_KEY("transfer.token", Transfer.Token),
    KEY("interval.cpu", Interval.Cpu),
    KEY("interval.net", Interval.Net),
    KEY("interval.mem", Interval.Mem),
    KEY("interval.load", Interval.Load),
    KEY("interval.diskio", Interval.DiskIo),
    KEY("interval.agent", Interval.Agent),
    KEY("log.logdir", Log.LogDir),
    KEY("log.logprefix", Log.LogPrefix),
    KEY("log.logsuffix", Log.LogSuffix),
    KEY("log.logsize", Log.LogSize),
    KEY("log.logtotalsize", Log.LogTotalSize),
    KEY("log.loglevel", Log.LogLevel),
    KEY("log.logretention", Log.LogRetention),
    KEY("limit.cpu_disable", Limit.CpuDisable),
    KEY("limit.memory_disable", Limit.MemoryDisable),
    KEY("limit.cpu", Limit.Cpu),
    KEY("limit.memory", Limit.Memory),
    KEY("collector.ifaceprefix", Collector.IfacePrefix),
    KEY("collector.diskstats.deviceName.whitelist", Collector.DiskStats.DeviceName.WhiteList),
    KEY("collector.diskstats.deviceName.blacklist", Collector.DiskStats.DeviceName.BlackList),
    KEY("collector.filesys.fileSystem.whitelist", Collector.FileSys.FileSystem.WhiteList),
    KEY("collector.filesys.fileSystem.blacklist", Collector.FileSys.FileSystem.BlackList),
    KEY("collector.filesys.mountDevice.whitelist", Collector.FileSys.MountDevice.WhiteList),
    KEY("collector.filesys.mountDevice.blacklist", Collector.FileSys.MountDevice.BlackList),
    KEY("collector.filesys.mountPoint.whitelist", Collector.FileSys.MountPoint.WhiteList),
    KEY("collector.filesys.mountPoint.blacklist", Collector.FileSys.MountPoint.BlackList),
    KEY("http.enabled", Http.Enabled),
    KEY("http.listen_port", Http.ListenPort),
    KEY("http.allow", Http.Allow),
    KEY("package.size", Package.Size),
    KEY("package.frequency", Package.Frequency),
    KEY("package.queuelen", Package.QueueLen),
    KEY("resend.enabled", Resender.Enabled),
    KEY("resend.splittime", Resender.SplitTime),
    KEY("resend.retentiontime", Resender.RetentionTime),
    KEY("resend.datadir", Resender.DataDir),
    KEY("resend.datadirgray", Resender.DataDirGray),
});

#undef KEY
#undef SECRET_KEY

// std::visit needs an overload for each alternative of FieldRef, so a new pointer type there does
// not compile until it is named here.
struct KindVisitor {
  std::string_view operator()(std::string*) const { return "text"; }
  std::string_view operator()(bool*) const { return "switch"; }
  std::string_view operator()(int64_t*) const { return "integer"; }
  std::string_view operator()(int32_t*) const { return "32-bit integer"; }
  std::string_view operator()(double*) const { return "real"; }
  std::string_view operator()(std::vector<std::string>*) const { return "list"; }
};

}  // namespace

std::span<const KeyRow> Keys() { return kKeys; }

std::string_view KindName(const FieldRef& f) { return std::visit(KindVisitor{}, f); }

// The pieces are views into path, not copies, so its text must outlive them; bindRow also relies
// on this to compute offsets. There is at least one piece, even for an empty path, so calling
// back() on the result is valid.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    // For the last piece dot is npos and the count is larger than what is left, which substr
    // clips. "log.logdir" gives "log" with dot 3, then "logdir" from start 4.
    out.push_back(path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace agent::config
