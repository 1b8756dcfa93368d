// Writes the disk and /proc/stat tables as the cache route shows them.
#include "http/cache_json.h"

#include "http/rfc3339.h"
#include "message/json_writer.h"

namespace agent::http {
namespace {

// Turns disk and CPU snapshots into JSON text through a streaming writer. Each exported function
// creates a writer, walks its table and passes the writer to a helper for every snapshot that is
// present. A helper appends one whole object at the current position, so it has to be called
// inside an array or directly after a key. Missing snapshots become null, and Take comes last,
// after everything opened has been closed.
void writeDisk(message::JsonWriter& w, const sys::DiskStats& d) {
  w.BeginObject();
  w.Key("Major");
  w.Int(d.Major);
  w.Key("Minor");
  w.Int(d.Minor);
  w.Key("Device");
  w.String(d.Device);
  const std::pair<const char*, uint64_t> counters[] = {{"ReadRequests", d.ReadRequests},
                                                       {"ReadMerged", d.ReadMerged},
                                                       {"ReadSectors", d.ReadSectors},
                                                       {"MsecRead", d.MsecRead},
                                                       {"WriteRequests", d.WriteRequests},
                                                       {"WriteMerged", d.WriteMerged},
                                                       {"WriteSectors", d.WriteSectors},
                                                       {"MsecWrite", d.MsecWrite},
                                                       {"IosInProgress", d.IosInProgress},
                                                       {"MsecTotal", d.MsecTotal},
                                                       {"MsecWeightedTotal", d.MsecWeightedTotal}};
  // The array above fixes both the key names and their order in the output, so reordering its
  // entries changes what readers see.
  for (const auto& [key, value] : counters) {
    w.Key(key);
    w.Uint(value);
  }
  w.Key("TS");
  w.String(Rfc3339Local(d.TS));
  w.EndObject();
}

void writeCpu(message::JsonWriter& w, const sys::CpuUsage& c) {
  w.BeginObject();
  const std::pair<const char*, uint64_t> fields[] = {
      {"User", c.User},     {"Nice", c.Nice},  {"System", c.System},   {"Idle", c.Idle},
      {"Iowait", c.Iowait}, {"Irq", c.Irq},    {"SoftIrq", c.SoftIrq}, {"Steal", c.Steal},
      {"Guest", c.Guest},   {"Total", c.Total}};
  // Total is written as stored in the snapshot; it is not summed from the other fields here.
  for (const auto& [key, value] : fields) {
    w.Key(key);
    w.Uint(value);
  }
  w.EndObject();
}

void writeProcStat(message::JsonWriter& w, const sys::ProcStat& s) {
  w.BeginObject();
  w.Key("Cpus");
  w.BeginObject();
  // With no CPUs the loop writes nothing and the key still gets an object, "Cpus":{}.
  for (const auto& [name, usage] : s.Cpus) {
    w.Key(name);
    writeCpu(w, usage);
  }
  w.EndObject();
  w.Key("Ctxt");
  w.Uint(s.Ctxt);
  w.Key("Processes");
  w.Uint(s.Processes);
  w.Key("ProcsRunning");
  w.Uint(s.ProcsRunning);
  w.Key("ProcsBlocked");
  w.Uint(s.ProcsBlocked);
  w.EndObject();
}

}  // namespace

std::string DiskStatsJson(const std::map<std::string, funcs::DiskPair>& table) {
  message::JsonWriter w;
  w.BeginObject();
  for (const auto& [device, pair] : table) {
    w.Key(device);
    w.BeginArray();
    for (const auto& d : pair) {
      // Null keeps the place of a missing snapshot, so index 0 stays the newest: a device seen
      // once gives "sda":[{...},null].
      if (d) {
        writeDisk(w, *d);
      } else {
        w.Null();
      }
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string ProcStatsJson(const std::array<std::optional<sys::ProcStat>, 2>& snaps) {
  message::JsonWriter w;
  w.BeginArray();
  // The array has two elements whatever is present; with no snapshot at all the result is
  // [null,null].
  for (const auto& s : snaps) {
    if (s) {
      writeProcStat(w, *s);
    } else {
      w.Null();
    }
  }
  w.EndArray();
  return w.Take();
}

}  // namespace agent::http
