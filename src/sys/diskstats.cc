// /proc/diskstats reader and the kernel-release rule for its format.
#include "sys/diskstats.h"

#include "file/file.h"
#include "log/log.h"
#include "sys/text.h"

namespace agent::sys {

// Parses the kernel's disk counters, accepting a line only when its column count fits the kernel
// release. ListDiskStats reads the text and passes it to ParseDiskStats, which gets the version
// from GeneKernelVersion once and asks Compare about each candidate line. The wall time is set
// during parsing, the monotonic time afterwards.
bool KernelVersion::Compare(size_t count) const {
  size_t want = 0;
  // Release 4.18 fails this test and gets 18 from the next; 5.5 fails both and gets 20.
  if (Major <= 3 || (Major == 4 && Minor <= 17)) {
    want = 14;
  } else if (Major == 4 || (Major == 5 && Minor <= 4)) {
    want = 18;
  } else {
    want = 20;
  }
  if (count == want) return true;
  log::ERRORF(
      "[util][KernelVersion][Compare] compare kernel version got false, version: %lld.%lld, "
      "size: %zu",
      static_cast<long long>(Major), static_cast<long long>(Minor), count);
  return false;
}

base::Result<KernelVersion> GeneKernelVersion(std::string_view release) {
  const std::string text(release);
  const size_t dot = release.find('.');
  if (dot == std::string_view::npos) {
    log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: %s, Parse failed when split\n",
                text.c_str());
    return base::Status::Error("InValid kernel version: " + text);
  }
  const std::string_view major = release.substr(0, dot);
  std::string_view minor = release.substr(dot + 1);
  // Without a second dot, find gives npos and substr keeps the whole rest, so "5.10" and "5.10.3"
  // both give minor "10".
  minor = minor.substr(0, minor.find('.'));
  KernelVersion v;
  if (!ParseI64(major, v.Major)) {
    return base::Status::Error("parse major version: " + std::string(major) +
                               " failed, err: invalid syntax");
  }
  if (!ParseI64(minor, v.Minor)) {
    return base::Status::Error("parse minor version: " + std::string(minor) +
                               " failed, err: invalid syntax");
  }
  return v;
}

bool CheckKernelRelease(std::string_view release, size_t count) {
  auto v = GeneKernelVersion(release);
  return v.ok() && v->Compare(count);
}

base::Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                                    base::Clock::TimePoint ts) {
  std::vector<DiskStats> out;
  // The release is parsed once per reading: a release that does not parse yields no devices.
  auto version = GeneKernelVersion(release);
  // An unparsable release is a success with an empty list here, unlike a bad number in a column,
  // which is an error.
  if (!version.ok()) return out;
  std::string error;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    // The callback cannot end the iteration from here, so the lines after the first error are
    // skipped and that error is kept.
    if (!error.empty()) return;
    FieldsInto(line, f);
    // The order matters: the size test guards f[3], and idle devices drop out before Compare,
    // which logs each mismatch.
    if (f.size() < 4 || f[3] == "0" || !version->Compare(f.size())) return;
    DiskStats d;
    d.Device = f[2];
    bool ok = ParseI64(f[1], d.Minor);
    // Listed in column order, since slot i takes column 3 + i. The last one reads f[13], which
    // exists because Compare accepts no fewer than 14 columns; the further columns of newer
    // formats are ignored.
    uint64_t* slots[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                         &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                         &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    for (size_t i = 0; ok && i < 11; ++i) ok = ParseU64(f[3 + i], *slots[i]);
    if (!ok) {
      error = "/proc/diskstats: device " + d.Device + ": a column is not a number";
      return;
    }
    d.TS = ts;
    out.push_back(std::move(d));
  });
  if (!error.empty()) return base::Status::Error(error);
  return out;
}

base::Result<std::vector<DiskStats>> ListDiskStats(const base::Root& root, std::string_view release,
                                                   const base::Clock& clock) {
  const auto ts = clock.Now();
  const std::string path = root.Proc("diskstats");
  auto text = file::ToString(path);
  if (!text.ok()) {
    // Checked only after the read has failed, to tell a missing file from other read errors.
    if (!file::IsExist(path)) return base::Status::Error(path + " not exists");
    return text.status();
  }
  auto stats = ParseDiskStats(text.value(), release, ts);
  if (stats.ok()) {
    // Read once, so that all devices of a reading share the same monotonic time.
    const auto steady = clock.Steady();
    for (DiskStats& d : stats.value()) d.Steady = steady;
  }
  return stats;
}

}  // namespace agent::sys
