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
    n.TotalBytes = n.InBytes + n.OutBytes;
    n.TotalPackages = n.InPackages + n.OutPackages;
    n.TotalErrors = n.InErrors + n.OutErrors;
    n.TotalDropped = n.InDropped + n.OutDropped;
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
  const double link = static_cast<double>(speedMbps * 1000000);
  nif.InPercent = static_cast<double>(nif.InBytes * 8) * 100 / link;
  nif.OutPercent = static_cast<double>(nif.OutBytes * 8) * 100 / link;
}

base::Result<std::vector<NetIf>> NetIfs(const base::Root& root,
                                        const std::vector<std::string>& prefixes,
                                        const base::Clock& clock) {
  auto text = file::ToString(root.Proc("net/dev"));
  if (!text.ok()) return text.status();
  auto list = ParseNetDev(text.value(), prefixes);
  if (!list.ok()) return list;
  const auto now = clock.Now();
  for (NetIf& n : list.value()) {
    int64_t speed = 0;
    // Interface names never hold "/": a name that does would leave the speed directory.
    if (n.Iface.find('/') == std::string::npos) {
      auto s = file::ToTrimString(root.Sys("class/net/" + n.Iface + "/speed"));
      if (!s.ok() || !ParseI64(s.value(), speed)) speed = 0;
    }
    ApplySpeed(n, speed);
    n.TS = now;
  }
  return list;
}

}  // namespace agent::sys
