// The catalogue's grouping and its JSON form.
#include "define/catalogue.h"

#include "define/json_writer.h"

namespace agent::define {

const std::map<std::string, std::vector<Metric>>& MetricOverview() {
  static const auto* overview = new std::map<std::string, std::vector<Metric>>{
      {"cpu",
       {CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem, CpuSteal,
        CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {"disk",
       {DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly, DiskInodesFree,
        DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent}},
      {"io",
       {DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite, DiskIoWriteReq,
        DiskIoWrqm}},
      {"load", {LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {"net", {}},
      {"memory", {}},
      {"socket", {}},
      {"process",
       {ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage,
        ProcCountStatusR, ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ}},
      {"kernel_log", {}},
      {"self_monitor", {}},
  };
  return *overview;
}

std::string MetricOverviewJson() {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [group, entries] : MetricOverview()) {
    w.Key(group);
    if (entries.empty()) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const Metric& m : entries) {
      w.BeginObject();
      w.Key("Name");
      w.String(m.Name);
      w.Key("NameCHN");
      w.String(m.NameCHN);
      w.Key("Annotation");
      w.String(m.Annotation);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace agent::define
