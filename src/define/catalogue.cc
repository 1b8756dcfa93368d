// The catalogue's grouping.
#include "define/catalogue.h"

namespace agent::define {

// Builds the group table on the first call and hands the same constant map to each caller. The
// lists are written by hand, so a constant added to the header joins the catalogue only when it is
// also named here.
const std::map<std::string, std::vector<Metric>>& MetricOverview() {
  // Allocated once and not deleted, so references stay usable during exit; initialisation of a
  // local static is thread-safe.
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

}  // namespace agent::define
