// Gauges, gauge families and the registry's text exposition.
#include "define/prom_registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "define/json_writer.h"
#include "define/prom_process.h"

namespace agent::define {
namespace {

// Holds named gauges and turns them into the text served to a metrics scraper. A gauge family maps
// each label-value list to one series: lookup finds or creates the series, callers set it through
// the returned reference, and Collect later reads the value. The registry keeps pointers to
// collectors and the family names they claimed, refusing bad or duplicate names at registration.
// Expose asks every registered collector for its finished text blocks, sorts them by family name
// and joins them. Each family and the registry guard their own containers with a mutex, and text
// is formatted after that lock is released.
bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A digit passes only after the first position, so "a1" is accepted and "1a" is not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Label names take no colon, and Prometheus reserves the leading "__" for internal use.
bool validLabelName(std::string_view s) { return validName(s, false) && !s.starts_with("__"); }

void appendHeader(std::string& out, const std::string& name, const std::string& help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscapedHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

// Map key of a label-value list: the value itself for one label, else length-prefixed values,
// so that no two different lists share a key.
std::string_view buildKey(std::span<const std::string_view> values, std::string& buf) {
  // The result may point into the caller's value or into buf, so it must be used before either
  // changes.
  if (values.size() == 1) return values[0];
  buf.clear();
  for (std::string_view v : values) {
    // The length keeps the boundaries: {"a","bc"} and {"ab","c"} would both join to "abc", but
    // here the first key starts with length 1 and the second with length 2.
    const uint32_t n = static_cast<uint32_t>(v.size());
    buf.append(reinterpret_cast<const char*>(&n), sizeof n);
    buf.append(v);
  }
  return buf;
}

}  // namespace

// Empty parts add no separator: "sys", "" and "load" give "sys_load".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Quotes stay as they are because help text is not quoted in the exposition; label values are, so
// their function escapes quotes too.
void AppendEscapedHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendSampleValue(std::string& out, double v) {
  // JSON has no form for NaN or infinities, so they are written here and only finite values reach
  // the JSON writer.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    (void)AppendJsonDouble(out, v);
  }
}

Gauge::Gauge(GaugeOpts opts)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)), help_(std::move(opts.Help)) {}

void Gauge::Collect(std::vector<FamilyText>& out) const {
  FamilyText f{name_, {}};
  appendHeader(f.text, name_, help_);
  f.text += name_;
  f.text += ' ';
  AppendSampleValue(f.text, Value());
  f.text += '\n';
  out.push_back(std::move(f));
}

GaugeVec::GaugeVec(GaugeOpts opts, std::vector<std::string> label_names)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)),
      help_(std::move(opts.Help)),
      label_names_(std::move(label_names)) {}

GaugeSeries& GaugeVec::WithLabels(std::initializer_list<std::string_view> values) {
  return lookup(std::span<const std::string_view>(values.begin(), values.size()));
}

GaugeSeries& GaugeVec::WithLabelValues(std::span<const std::string_view> values) {
  return lookup(values);
}

GaugeSeries& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  // The views borrow from values only during the call; a new series gets its own copies of the
  // strings.
  std::vector<std::string_view> views(values.begin(), values.end());
  return lookup(views);
}

GaugeSeries& GaugeVec::lookup(std::span<const std::string_view> values) {
  // A wrong number of values yields a series outside the map, so setting it works but Collect
  // never prints it.
  if (values.size() != label_names_.size()) return detached_;
  thread_local std::string buf;
  const std::string_view key = buildKey(values, buf);
  {
    // The common case, an existing series, needs only the shared lock, so concurrent callers do
    // not block each other.
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return it->second->series;
  }
  // Built before the exclusive lock is taken, which keeps the allocations and string copies out of
  // it.
  auto entry = std::make_unique<Entry>();
  entry->values.assign(values.begin(), values.end());
  std::unique_lock lock(mu_);
  // Another thread may have added the same key between the two locks. try_emplace then keeps that
  // entry and the new one is dropped, so both callers get the same series.
  auto [it, inserted] = series_.try_emplace(std::string(key), std::move(entry));
  return it->second->series;
}

size_t GaugeVec::SeriesCount() const {
  std::shared_lock lock(mu_);
  return series_.size();
}

void GaugeVec::Collect(std::vector<FamilyText>& out) const {
  // Only pointers are copied under the lock. They stay usable afterwards because each entry is a
  // separate heap object and lookup only adds entries.
  std::vector<const Entry*> entries;
  {
    std::shared_lock lock(mu_);
    entries.reserve(series_.size());
    for (const auto& [key, e] : series_) entries.push_back(e.get());
  }
  // A family without series prints nothing, not even its HELP and TYPE lines.
  if (entries.empty()) return;
  // Ordering by label values makes the output independent of the map's order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->values < b->values; });
  FamilyText f{name_, {}};
  f.text.reserve(64 + entries.size() * (name_.size() + 40));
  appendHeader(f.text, name_, help_);
  for (const Entry* e : entries) {
    f.text += name_;
    f.text += '{';
    for (size_t i = 0; i < label_names_.size(); ++i) {
      if (i > 0) f.text += ',';
      f.text += label_names_[i];
      f.text += "=\"";
      AppendEscapedLabelValue(f.text, e->values[i]);
      f.text += '"';
    }
    f.text += "} ";
    AppendSampleValue(f.text, e->series.Value());
    f.text += '\n';
  }
  out.push_back(std::move(f));
}

Status Registry::Register(const Collector& c) {
  const std::vector<std::string> names = c.FamilyNames();
  for (const std::string& n : names) {
    if (!validName(n, true)) return Status::Error("invalid metric name \"" + n + "\"");
  }
  if (const auto* vec = dynamic_cast<const GaugeVec*>(&c)) {
    for (const std::string& l : vec->label_names()) {
      if (!validLabelName(l)) return Status::Error("invalid label name \"" + l + "\"");
    }
  }
  std::lock_guard lock(mu_);
  // Must precede the name check: a collector registered twice would otherwise clash with its own
  // names instead of succeeding.
  if (std::find(collectors_.begin(), collectors_.end(), &c) != collectors_.end()) {
    return Status::Ok();
  }
  // All names are checked before anything is stored, so a refused collector leaves the registry
  // unchanged.
  for (const std::string& n : names) {
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return Status::Error("duplicate metric name \"" + n + "\"");
    }
  }
  // Only the address is kept, so the collector must outlive its use by the registry.
  collectors_.push_back(&c);
  names_.insert(names_.end(), names.begin(), names.end());
  return Status::Ok();
}

bool Registry::Has(std::string_view family) const {
  std::lock_guard lock(mu_);
  return std::find(names_.begin(), names_.end(), family) != names_.end();
}

std::string Registry::Expose() const {
  std::vector<const Collector*> collectors;
  {
    std::lock_guard lock(mu_);
    // Collecting from a copy lets Register and Has proceed while values are gathered and
    // formatted.
    collectors = collectors_;
  }
  std::vector<FamilyText> families;
  for (const Collector* c : collectors) c->Collect(families);
  std::sort(families.begin(), families.end(),
            [](const FamilyText& a, const FamilyText& b) { return a.name < b.name; });
  size_t total = 0;
  for (const FamilyText& f : families) total += f.text.size();
  std::string out;
  out.reserve(total);
  for (const FamilyText& f : families) out += f.text;
  return out;
}

Registry& DefaultRegistry() {
  // Static initialisation runs once even under concurrent first calls, and the process collector
  // is registered before any caller sees the registry.
  static Registry* registry = [] {
    auto* r = new Registry;
    static const ProcessCollector process{Root()};
    (void)r->Register(process);
    return r;
  }();
  return *registry;
}

}  // namespace agent::define
