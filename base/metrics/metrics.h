// Metrics in the Prometheus model: counters, gauges and histograms (plain and as vectors with
// fixed label names), collectors that make constant metrics at scrape time, registries, and the
// text exposition format 0.0.4.
//
//   auto crashes = std::make_shared<CounterVec>(
//       Opts{.Namespace = "orvane_target_manager", .Name = "node_crashes", .Help = "..."},
//       std::vector<std::string>{"node_id"});
//   if (Error err = DefaultRegistry().Register(crashes)) ...
//   crashes->WithLabelValues({"0123456789abcdef"})->Inc();
//   std::string page = DefaultRegistry().Expose();  // served with kContentType
//
// Every update and every scrape may run on any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::metrics {

// Content type of the text exposition.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::map<std::string, std::string>;

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };
// Kinds a constant single-value metric can have.
enum class ValueType { kCounter, kGauge, kUntyped };

// Name parts and help of a metric. The exposed name is Namespace, Subsystem and Name joined by
// "_", empty parts left out. ConstLabels are fixed label pairs added to every series.
struct Opts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  Labels ConstLabels{};
};

// Default upper bounds of a histogram's buckets. Constant-initialized, so histograms made by
// static initializers of other files see it filled.
inline constexpr std::array<double, 11> kDefBuckets = {.005, .01, .025, .05, .1, .25,
                                                       .5,   1,   2.5,  5,   10};

struct HistogramOpts {
  std::string Namespace{};
  std::string Subsystem{};
  std::string Name{};
  std::string Help{};
  Labels ConstLabels{};
  // Strictly increasing upper bounds; empty means kDefBuckets. A trailing +Inf is implied.
  std::vector<double> Buckets{};
};

// Namespace, subsystem and name joined by "_", empty parts left out ("" when name is empty).
std::string BuildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name);

// The immutable description of one metric family member: name, help, constant label pairs and
// the names of the variable labels. An invalid description carries its error, which Register
// reports.
class Desc {
 public:
  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  // Sorted by name.
  const std::vector<std::pair<std::string, std::string>>& const_labels() const {
    return const_labels_;
  }
  // In the order given.
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  const Error& err() const { return err_; }
  // Identity within a registry: name and constant label values.
  const std::string& id() const { return id_; }
  // Label names and help: descriptions sharing a name must agree on it.
  const std::string& dim_key() const { return dim_key_; }
  std::string ToString() const;

 private:
  friend std::shared_ptr<const Desc> NewDesc(std::string, std::string, std::vector<std::string>,
                                             Labels);
  friend std::shared_ptr<const Desc> NewInvalidDesc(Error);
  friend struct DescAccess;
  Desc() = default;

  std::string fq_name_;
  std::string help_;
  std::vector<std::pair<std::string, std::string>> const_labels_;
  std::vector<std::string> variable_labels_;
  Error err_;
  std::string id_;
  std::string dim_key_;
};

using DescPtr = std::shared_ptr<const Desc>;

// Never null; a bad name, label name or label value is kept as the description's err().
DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                Labels const_labels = {});
// A description that only carries err: a collector reports a setup failure through Register.
DescPtr NewInvalidDesc(Error err);

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One collected sample set: what a collector reports for one series at scrape time.
struct Metric {
  DescPtr desc{};
  MetricType type = MetricType::kUntyped;
  // One per variable label of desc, in its order.
  std::vector<std::string> label_values{};
  // Counter, gauge, untyped.
  double value = 0;
  // Histogram: buckets by ascending bound with cumulative counts; +Inf may be left out.
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets{};
};

// A constant metric for collectors that read their numbers at scrape time. Fails on a label value
// count that does not match desc, a label value that is not UTF-8, or an invalid desc.
Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value,
                              std::vector<std::string> label_values = {});
// A constant histogram from cumulative counts by upper bound, the total count and the sum.
// A NaN bound is refused.
Result<Metric> NewConstHistogram(DescPtr desc, uint64_t count, double sum,
                                 const std::map<double, uint64_t>& buckets,
                                 std::vector<std::string> label_values = {});
// The same; a failure is a Bug (aborts the calling task).
Metric MustNewConstMetric(DescPtr desc, ValueType type, double value,
                          std::vector<std::string> label_values = {});
Metric MustNewConstHistogram(DescPtr desc, uint64_t count, double sum,
                             const std::map<double, uint64_t>& buckets,
                             std::vector<std::string> label_values = {});

// The label values of one series in one block: each value's length (4 bytes) and bytes. A vector
// of a series per volume and node keeps tens of thousands of them, each with one number: as a
// list of strings a child of two ids took three blocks, and the vector's key a copy of them;
// packed, one block is held once. Empty (no block) without values.
class PackedLabelValues {
 public:
  PackedLabelValues() = default;
  explicit PackedLabelValues(const std::vector<std::string>& values);
  PackedLabelValues(const PackedLabelValues&) = delete;
  PackedLabelValues& operator=(const PackedLabelValues&) = delete;

  // The packed bytes: equal values give equal bytes, other values other bytes.
  std::string_view bytes() const;
  std::vector<std::string> Unpack() const;
  // The bytes the values pack to, in out.
  static void Pack(const std::vector<std::string>& values, std::string& out);

 private:
  std::unique_ptr<char[]> block_;  // the bytes' size (4 bytes), then the bytes
};

// Anything a registry can scrape. Describe reports every description the collector may use (none
// makes it unchecked: registered without conflict checks). Collect appends the current metrics.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<DescPtr>& descs) const = 0;
  virtual void Collect(std::vector<Metric>& metrics) const = 0;
  // Hands each current metric to fn, one at a time: by default those of Collect. A collector of
  // tens of thousands of series makes each as it hands it over, so that a scrape holds no list
  // of them. fn may take the metric's contents.
  virtual void CollectEach(const std::function<void(Metric&)>& fn) const;
};

// Monotonic count. Adding a negative value is a Bug.
class Counter : public Collector {
 public:
  explicit Counter(const Opts& opts);
  Counter(DescPtr desc, std::vector<std::string> label_values);

  void Inc() { Add(1); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  void Describe(std::vector<DescPtr>& descs) const override;
  void Collect(std::vector<Metric>& metrics) const override;
  const PackedLabelValues& label_values() const { return label_values_; }

 private:
  DescPtr desc_;
  PackedLabelValues label_values_;
  std::atomic<double> value_{0};
};

class Gauge : public Collector {
 public:
  explicit Gauge(const Opts& opts);
  Gauge(DescPtr desc, std::vector<std::string> label_values);

  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

  void Describe(std::vector<DescPtr>& descs) const override;
  void Collect(std::vector<Metric>& metrics) const override;
  const PackedLabelValues& label_values() const { return label_values_; }

 private:
  DescPtr desc_;
  PackedLabelValues label_values_;
  std::atomic<double> value_{0};
};

// Counts observations into buckets. Invalid bucket bounds (not strictly increasing, NaN) or a
// label named "le" make the description invalid, which Register reports.
class Histogram : public Collector {
 public:
  explicit Histogram(const HistogramOpts& opts);
  // bounds: already checked, without +Inf.
  Histogram(DescPtr desc, std::vector<double> bounds, std::vector<std::string> label_values);

  void Observe(double v);
  uint64_t SampleCount() const;
  double SampleSum() const;

  void Describe(std::vector<DescPtr>& descs) const override;
  void Collect(std::vector<Metric>& metrics) const override;
  const PackedLabelValues& label_values() const { return label_values_; }

 private:
  DescPtr desc_;
  std::vector<double> bounds_;
  PackedLabelValues label_values_;
  // One lock per series keeps buckets, count and sum of a scrape consistent with each other.
  mutable std::mutex mu_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; last one is +Inf
  uint64_t count_ = 0;
  double sum_ = 0;
};

// Checks label values against a description: count and UTF-8.
Error ValidateLabelValues(const Desc& desc, const std::vector<std::string>& label_values);

// A family of metrics of one kind with fixed label names; one child per set of label values,
// made on first use. Children stay valid after Delete/Reset but no longer reach the registry.
template <class T>
class MetricVec : public Collector {
 public:
  using Maker = std::function<std::shared_ptr<T>(DescPtr, std::vector<std::string>)>;

  // Fails on a wrong number of values or a value that is not UTF-8.
  Result<std::shared_ptr<T>> GetMetricWithLabelValues(const std::vector<std::string>& lvs) {
    if (Error err = ValidateLabelValues(*desc_, lvs)) return {nullptr, err};
    std::string key;
    PackedLabelValues::Pack(lvs, key);
    std::lock_guard lock(mu_);
    auto at = children_.lower_bound(std::string_view(key));
    if (at != children_.end() && (*at)->label_values().bytes() == key) return {*at, nullptr};
    return {*children_.insert(at, make_(desc_, lvs)), nullptr};
  }
  Result<std::shared_ptr<T>> GetMetricWith(const Labels& labels) {
    auto [lvs, err] = ValuesOf(labels);
    if (err) return {nullptr, err};
    return GetMetricWithLabelValues(lvs);
  }
  // The same; a failure is a Bug.
  std::shared_ptr<T> WithLabelValues(const std::vector<std::string>& lvs) {
    return MustGet(GetMetricWithLabelValues(lvs));
  }
  std::shared_ptr<T> With(const Labels& labels) { return MustGet(GetMetricWith(labels)); }

  // True when the child existed.
  bool DeleteLabelValues(const std::vector<std::string>& lvs) {
    std::string key;
    PackedLabelValues::Pack(lvs, key);
    std::lock_guard lock(mu_);
    auto it = children_.find(std::string_view(key));
    if (it == children_.end()) return false;
    children_.erase(it);
    return true;
  }
  bool Delete(const Labels& labels) {
    auto [lvs, err] = ValuesOf(labels);
    return err == nullptr && DeleteLabelValues(lvs);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    children_.clear();
  }

  void Describe(std::vector<DescPtr>& descs) const override { descs.push_back(desc_); }
  void Collect(std::vector<Metric>& metrics) const override {
    std::vector<std::shared_ptr<T>> children;
    {
      std::lock_guard lock(mu_);
      children.reserve(children_.size());
      children.assign(children_.begin(), children_.end());
    }
    for (const auto& child : children) child->Collect(metrics);
  }

  const DescPtr& desc() const { return desc_; }

 protected:
  MetricVec(DescPtr desc, Maker make) : desc_(std::move(desc)), make_(std::move(make)) {}

 private:
  Result<std::vector<std::string>> ValuesOf(const Labels& labels) const;
  static std::shared_ptr<T> MustGet(Result<std::shared_ptr<T>> r);

  DescPtr desc_;
  Maker make_;
  // Children ordered by their packed label values, which they keep: the values are held once.
  struct ByLabelValues {
    using is_transparent = void;
    static std::string_view Of(const std::shared_ptr<T>& c) { return c->label_values().bytes(); }
    static std::string_view Of(std::string_view packed) { return packed; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return Of(a) < Of(b);
    }
  };

  mutable std::mutex mu_;
  std::set<std::shared_ptr<T>, ByLabelValues> children_;
};

// Helpers of MetricVec kept out of the template.
Result<std::vector<std::string>> LabelValuesFromMap(const Desc& desc, const Labels& labels);
[[noreturn]] void LabelBug(const Error& err);

template <class T>
Result<std::vector<std::string>> MetricVec<T>::ValuesOf(const Labels& labels) const {
  return LabelValuesFromMap(*desc_, labels);
}

template <class T>
std::shared_ptr<T> MetricVec<T>::MustGet(Result<std::shared_ptr<T>> r) {
  if (r.err) LabelBug(r.err);
  return r.value;
}

class CounterVec : public MetricVec<Counter> {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);
};

class GaugeVec : public MetricVec<Gauge> {
 public:
  GaugeVec(const Opts& opts, std::vector<std::string> label_names);
};

class HistogramVec : public MetricVec<Histogram> {
 public:
  HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names);

 private:
  struct Setup {
    DescPtr desc;
    std::vector<double> bounds;
  };
  static Setup SetUp(const HistogramOpts& opts, std::vector<std::string> label_names);
  explicit HistogramVec(Setup s);
};

// Gathered, ready to expose: one family per name, series sorted by their labels.
struct LabelPair {
  std::string name{};
  std::string value{};
};

struct Series {
  std::vector<LabelPair> labels{};  // sorted by name
  double value = 0;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets{};
};

struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricType type = MetricType::kUntyped;
  std::vector<Series> series{};
};

// Several errors of one gathering.
class MultiError : public ErrorBase {
 public:
  explicit MultiError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Text() const override;
  const std::vector<Error>& errors() const { return errors_; }

 private:
  std::vector<Error> errors_;
};

// Register's answer for a collector whose descriptions are all registered already.
class AlreadyRegisteredError : public ErrorBase {
 public:
  AlreadyRegisteredError(std::shared_ptr<Collector> existing, std::shared_ptr<Collector> added)
      : existing_collector(std::move(existing)), new_collector(std::move(added)) {}
  std::string Text() const override;
  std::shared_ptr<Collector> existing_collector;
  std::shared_ptr<Collector> new_collector;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Families sorted by name. Metrics that do not fit (duplicate series, a name reused with
  // another kind or help, bad labels) are left out and reported in err, beside the rest.
  virtual Result<std::vector<MetricFamily>> Gather() const = 0;
};

class Registry : public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses invalid descriptions, a description (name and constant labels) that another
  // collector registered, a name registered with other label names or help, and (as
  // AlreadyRegisteredError) a collector equal to a registered one.
  Error Register(std::shared_ptr<Collector> c);
  // The same; a failure is a Bug.
  void MustRegister(std::shared_ptr<Collector> c);
  // Removes the registered collector that describes the same set of descriptions (or, for an
  // unchecked collector, that same object). True when one was removed.
  bool Unregister(const std::shared_ptr<Collector>& c);

  Result<std::vector<MetricFamily>> Gather() const override;

  // Appends the text exposition of everything that gathered cleanly; returns the gathering error.
  Error WriteText(std::string& out) const;
  std::string Expose() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<DescPtr> descs;
  };
  void RebuildDims();
  // The collectors to scrape, at this moment.
  std::vector<std::shared_ptr<Collector>> Collectors() const;

  mutable std::mutex mu_;
  // Keyed by the set of description ids the collector reported.
  std::map<std::set<std::string>, Entry> collectors_by_id_;
  std::set<std::string> desc_ids_;
  std::map<std::string, std::string> dim_keys_by_name_;
  std::vector<std::shared_ptr<Collector>> unchecked_;
};

// The process-wide registry that the daemons serve on "/metrics".
Registry& DefaultRegistry();

// "counter", "gauge", "histogram" or "untyped", as the "# TYPE" line writes it.
const char* MetricTypeName(MetricType t);

// Text format 0.0.4 of gathered families: "# HELP", "# TYPE", one line per sample.
void WriteTextFormat(std::string& out, const std::vector<MetricFamily>& families);
// Shortest text that reads back as the same double: "+Inf", "-Inf", "NaN", "1e+06", "0.25".
std::string FormatValue(double v);

}  // namespace base::metrics
