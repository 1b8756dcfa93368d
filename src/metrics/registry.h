// A small Prometheus registry: plain gauges, labelled gauge families and their exposition. Setting
// an existing series is lock-free; creating a series takes its family's lock.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "metrics/exposition.h"

namespace agent::metrics {

// Name parts of a family: the exposed name is the non-empty parts joined by "_".
struct GaugeOpts {
  std::string Namespace;
  std::string Subsystem;
  std::string Name;
  std::string Help;
};
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// Anything that contributes families to a registry (a gauge, a gauge family, the process
// metrics). Collect may run on any thread at any time.
class FamilySource {
 public:
  virtual ~FamilySource() = default;
  // Family names this collector can expose; fixed for the collector's life.
  virtual std::vector<std::string> FamilyNames() const = 0;
  // Appends the families that have something to show right now.
  virtual void Collect(std::vector<FamilyText>& out) const = 0;
};

// One series: an atomic double. Set and Value are lock-free and may race freely.
class GaugeSeries {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A gauge without labels; exposed from registration on, with 0 until first set.
class Gauge final : public FamilySource {
 public:
  explicit Gauge(GaugeOpts opts);
  void Set(double v) { series_.Set(v); }
  double Value() const { return series_.Value(); }
  const std::string& name() const { return name_; }

  std::vector<std::string> FamilyNames() const override { return {name_}; }
  void Collect(std::vector<FamilyText>& out) const override;

 private:
  std::string name_;
  std::string help_;
  GaugeSeries series_;
};

// A gauge family keyed by label values. A series comes into being on its first lookup and lives
// as long as the family; the family is exposed once it has a series.
//
//   vec.WithLabels({"cpu0"}).Set(12.5);                  // lookup under a shared lock
//   GaugeSeries& s = vec.WithLabels({"sda", "/"});       // or keep the handle: Set is lock-free
//
// Thread-safe. Label values are given in the order of the label names; a call with the wrong
// number of values returns a detached series that is never exposed.
class GaugeVec final : public FamilySource {
 public:
  GaugeVec(GaugeOpts opts, std::vector<std::string> label_names);
  GaugeSeries& WithLabels(std::initializer_list<std::string_view> values);
  GaugeSeries& WithLabelValues(std::span<const std::string_view> values);
  GaugeSeries& WithLabelValues(const std::vector<std::string>& values);
  const std::string& name() const { return name_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  size_t SeriesCount() const;

  std::vector<std::string> FamilyNames() const override { return {name_}; }
  void Collect(std::vector<FamilyText>& out) const override;

 private:
  struct Entry {
    std::vector<std::string> values;
    GaugeSeries series;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  GaugeSeries& lookup(std::span<const std::string_view> values);

  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  GaugeSeries detached_;
  mutable std::shared_mutex mu_;  // guards series_ (the map, not the values)
  std::unordered_map<std::string, std::unique_ptr<Entry>, KeyHash, std::equal_to<>> series_;
};

// The set of registered sources and their exposition. Sources are not owned and must
// outlive the registry. Thread-safe.
class Registry {
 public:
  // Adds c. Registering the same object again is a no-op; an invalid family or label name, or a
  // family name that another collector already exposes, is an error and registers nothing.
  base::Status Register(const FamilySource& s);
  // Whether a family of this name is registered.
  bool Has(std::string_view family) const;
  // The text exposition: every family with something to show, in ascending order of name.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;  // guards sources_ and names_
  std::vector<const FamilySource*> sources_;
  std::vector<std::string> names_;
};

// The process-wide registry served by the metrics route; it carries the process metrics of
// /proc/self from the start.
Registry& DefaultRegistry();

}  // namespace agent::metrics
