// /proc/net/dev reader.
#include "sys/net_dev.h"

#include "file/file.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

bool wanted(std::string_view name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  for (const std::string& p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<NetIf>> ParseNetDev(std::string_view text,
                                             const std::vector<std::string>& prefixes) {
  std::vector<NetIf> out;
  std::string error;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    if (!error.empty()) return;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two heading lines
    const std::string_view name = TrimSpace(line.substr(0, colon));
    if (!wanted(name, prefixes)) return;
    FieldsInto(line.substr(colon + 1), f);
    if (f.size() != 16) return;
    if (f[1] == "0" && f[9] == "0") return;  // never carried a packet
    NetIf n;
    n.Iface = name;
    int64_t* slots[] = {&n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
                        &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
                        &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
                        &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) {
      if (!ParseI64(f[i], *slots[i])) {
        error = "/proc/net/dev: interface " + n.Iface + ": counter " + std::to_string(i + 1) +
                " \"" + std::string(f[i]) + "\" is not a number";
        return;
      }
    }
    // Sums that do not fit the counters' type are as garbled as a counter that does not parse.
    if (__builtin_add_overflow(n.InBytes, n.OutBytes, &n.TotalBytes) ||
        __builtin_add_overflow(n.InPackages, n.OutPackages, &n.TotalPackages) ||
        __builtin_add_overflow(n.InErrors, n.OutErrors, &n.TotalErrors) ||
        __builtin_add_overflow(n.InDropped, n.OutDropped, &n.TotalDropped)) {
      error = "/proc/net/dev: interface " + n.Iface + ": counters too large to add up";
      return;
    }
    out.push_back(std::move(n));
  });
  if (!error.empty()) return base::Status::Error(error);
  return out;
}

void ApplySpeed(NetIf& nif, int64_t speedMbps) {
  if (speedMbps < 1) {
    nif.InPercent = nif.OutPercent = 0;
    return;
  }
  // In floating point: a garbled speed or counter must not overflow the integers (scaling by 8
  // and by 10^6 gives the same figures as integer products for every real value).
  const double link = static_cast<double>(speedMbps) * 1e6;
  nif.InPercent = static_cast<double>(nif.InBytes) * 8 * 100 / link;
  nif.OutPercent = static_cast<double>(nif.OutBytes) * 8 * 100 / link;
}

base::Result<std::vector<NetIf>> NetIfs(const base::Root& root,
                                        const std::vector<std::string>& prefixes,
                                        const base::Clock& clock) {
  auto text = file::ToString(root.Proc("net/dev"));
  if (!text.ok()) return text.status();
  auto list = ParseNetDev(text.value(), prefixes);
  if (!list.ok()) return list;
  const auto now = clock.Now();
  const auto steady = clock.Steady();
  for (NetIf& n : list.value()) {
    int64_t speed = 0;
    // Interface names never hold "/": a name that does would leave the speed directory.
    if (n.Iface.find('/') == std::string::npos) {
      auto s = file::ToTrimString(root.Sys("class/net/" + n.Iface + "/speed"));
      if (!s.ok() || !ParseI64(s.value(), speed)) speed = 0;
    }
    ApplySpeed(n, speed);
    n.TS = now;
    n.Steady = steady;
  }
  return list;
}

}  // namespace agent::sys
