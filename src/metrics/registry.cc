// Gauges, gauge families and the registry.
#include "metrics/registry.h"

#include <algorithm>
#include <cstring>

#include "metrics/process_collector.h"

namespace agent::metrics {
namespace {

// Stores gauge values, renders them as exposition text and keeps the list of registered sources.
// Writers find a series by its label values and store into its atomic; Expose copies the source
// list, lets each source append its families and joins the result. The registry's lock is released
// before a family takes its own, so the two are not nested. Series are never removed, which is why
// handles and entry pointers may be used after the lock is gone.
bool validName(std::string_view s, bool colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Digits are valid anywhere but in front: "cpu0" passes, "0cpu" does not. Explicit ranges keep
    // the check independent of the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    (colon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Label names may not contain a colon, and Prometheus reserves the leading double underscore for
// internal use.
bool validLabelName(std::string_view s) { return validName(s, false) && !s.starts_with("__"); }

// Map key of a label-value list: the value itself for one label, else length-prefixed values,
// so that no two different lists share a key.
std::string_view buildKey(std::span<const std::string_view> values, std::string& buf) {
  // The result points into the caller's value here and into buf below, so it lasts only until
  // either changes. Without the lengths, {"a", "bc"} and {"ab", "c"} would both become "abc".
  if (values.size() == 1) return values[0];
  buf.clear();
  for (std::string_view v : values) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    buf.append(reinterpret_cast<const char*>(&n), sizeof n);
    buf.append(v);
  }
  return buf;
}

}  // namespace

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    // An empty part adds no underscore: "sys", "" and "x" give "sys_x".
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

Gauge::Gauge(GaugeOpts opts)
    : name_(BuildFQName(opts.Namespace, opts.Subsystem, opts.Name)), help_(std::move(opts.Help)) {}

void Gauge::Collect(std::vector<FamilyText>& out) const {
  FamilyText f{name_, {}};
  AppendFamilyHeader(f.text, name_, help_, "gauge");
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
  std::vector<std::string_view> views(values.begin(), values.end());
  return lookup(views);
}

GaugeSeries& GaugeVec::lookup(std::span<const std::string_view> values) {
  // Callers can set the result without checking for an error; all wrong-sized calls on this family
  // share the one detached series.
  if (values.size() != label_names_.size()) return detached_;
  // Reusing a buffer per thread saves building a new string on each lookup. The key may point into
  // it, so it must not be refilled before the insertion below.
  thread_local std::string buf;
  const std::string_view key = buildKey(values, buf);
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(key);
    if (it != series_.end()) return it->second->series;
  }
  // Built before the exclusive lock is taken, which keeps the allocations for the entry out of the
  // locked section.
  auto entry = std::make_unique<Entry>();
  entry->values.assign(values.begin(), values.end());
  std::unique_lock lock(mu_);
  // Another thread may have added the series between the two locks. try_emplace then keeps the
  // existing entry, so both callers get the same series. The reference survives rehashing because
  // the map holds a pointer to the entry.
  auto [it, inserted] = series_.try_emplace(std::string(key), std::move(entry));
  return it->second->series;
}

size_t GaugeVec::SeriesCount() const {
  std::shared_lock lock(mu_);
  return series_.size();
}

void GaugeVec::Collect(std::vector<FamilyText>& out) const {
  // Only the pointers are gathered under the lock; formatting runs without it, so new series are
  // not held up. An entry's label values do not change once it is in the map.
  std::vector<const Entry*> entries;
  {
    std::shared_lock lock(mu_);
    entries.reserve(series_.size());
    for (const auto& [key, e] : series_) entries.push_back(e.get());
  }
  if (entries.empty()) return;
  // The hash map has no useful order. Values compare as text, so "cpu10" comes before "cpu2".
  std::sort(entries.begin(), entries.end(),
            [](const Entry* a, const Entry* b) { return a->values < b->values; });
  FamilyText f{name_, {}};
  f.text.reserve(64 + entries.size() * (name_.size() + 40));
  AppendFamilyHeader(f.text, name_, help_, "gauge");
  for (const Entry* e : entries) {
    f.text += name_;
    f.text += '{';
    // lookup admits only lists as long as label_names_, so values[i] exists for each label.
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

base::Status Registry::Register(const FamilySource& s) {
  const std::vector<std::string> names = s.FamilyNames();
  for (const std::string& n : names) {
    if (!validName(n, true)) return base::Status::Error("invalid metric name \"" + n + "\"");
  }
  if (const auto* vec = dynamic_cast<const GaugeVec*>(&s)) {
    for (const std::string& l : vec->label_names()) {
      if (!validLabelName(l)) return base::Status::Error("invalid label name \"" + l + "\"");
    }
  }
  std::lock_guard lock(mu_);
  // Must come before the name check, or registering the same object twice would fail on its own
  // names.
  if (std::find(sources_.begin(), sources_.end(), &s) != sources_.end()) {
    return base::Status::Ok();
  }
  for (const std::string& n : names) {
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return base::Status::Error("duplicate metric name \"" + n + "\"");
    }
  }
  // Reached only after all checks have passed, so an error leaves both lists unchanged.
  sources_.push_back(&s);
  names_.insert(names_.end(), names.begin(), names.end());
  return base::Status::Ok();
}

bool Registry::Has(std::string_view family) const {
  std::lock_guard lock(mu_);
  return std::find(names_.begin(), names_.end(), family) != names_.end();
}

std::string Registry::Expose() const {
  std::vector<const FamilySource*> sources;
  {
    std::lock_guard lock(mu_);
    // Collecting from a copy lets sources read files or take their own locks without blocking
    // Register.
    sources = sources_;
  }
  std::vector<FamilyText> families;
  for (const FamilySource* s : sources) s->Collect(families);
  return JoinFamilies(std::move(families));
}

Registry& DefaultRegistry() {
  // The process metrics are added inside the initializer, so no caller sees the registry without
  // them.
  static Registry* registry = [] {
    auto* r = new Registry;
    static const ProcessCollector process{base::Root()};
    (void)r->Register(process);
    return r;
  }();
  return *registry;
}

}  // namespace agent::metrics
