/*
 * Implements the metric types that hold values, the vectors that create them per set of label
 * values, and constant metrics built from numbers supplied by the caller. Options become a
 * description, which carries any error in itself instead of throwing, and Collect turns the
 * current values into Metric records that share that description. Label values are held in one
 * packed block and unpacked on collection. Counters add atomically, while a histogram guards its
 * counts and sum with a mutex.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/metrics/metrics.h"
#include "base/process.h"
#include "base/sprintf.h"

namespace base::metrics {
namespace {

DescPtr DescOf(const Opts& o, std::vector<std::string> label_names = {}) {
  return NewDesc(BuildFQName(o.Namespace, o.Subsystem, o.Name), o.Help, std::move(label_names),
                 o.ConstLabels);
}

// Checks the bounds and drops a trailing +Inf, which every histogram has anyway.
Result<std::vector<double>> HistogramBounds(const HistogramOpts& o) {
  std::vector<double> bounds = o.Buckets;
  // The defaults are filled in before a trailing +Inf is dropped. A list of just +Inf therefore
  // ends up empty and leaves a histogram with its +Inf count alone, not one with the default
  // bounds.
  if (bounds.empty()) bounds.assign(kDefBuckets.begin(), kDefBuckets.end());
  if (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); i++) {
    // Equal neighbours are refused as well: {1, 1} fails because 1 < 1 is false. The separate NaN
    // test is needed for the first bound, which has no neighbour to be compared with.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      return {{}, Errorf("histogram buckets must be in increasing order: %v", o.Buckets)};
    }
  }
  return {std::move(bounds), nullptr};
}

}  // namespace

// Lets a histogram mark a description invalid while keeping its name and labels, so that label
// values are still checked against them.
struct DescAccess {
  static DescPtr WithError(const DescPtr& d, Error err) {
    // Descriptions are shared, so the error goes into a copy and other holders of d are
    // unaffected. An error already present is kept, as the earlier cause.
    auto copy = std::make_shared<Desc>(*d);
    if (!copy->err_) copy->err_ = std::move(err);
    return copy;
  }
};

namespace {

// The description of a histogram family, invalid when the bounds are bad or a label is "le",
// which the exposition uses for the bucket bound.
DescPtr HistogramDesc(const HistogramOpts& o, std::vector<std::string> label_names,
                      std::vector<double>& bounds) {
  // This has to be worked out before label_names is moved into NewDesc below.
  bool has_le = o.ConstLabels.count("le") > 0 ||
                std::find(label_names.begin(), label_names.end(), "le") != label_names.end();
  DescPtr d = NewDesc(BuildFQName(o.Namespace, o.Subsystem, o.Name), o.Help, std::move(label_names),
                      o.ConstLabels);
  auto [b, err] = HistogramBounds(o);
  // On this path bounds keeps what the caller passed in, which is an empty list for both callers
  // here.
  if (err) return DescAccess::WithError(d, Wrap(err, Sprintf("histogram %q", d->fq_name())));
  bounds = std::move(b);
  if (has_le) {
    return DescAccess::WithError(
        d, Errorf("histogram %q: \"le\" is not allowed as label name in histograms", d->fq_name()));
  }
  return d;
}

Metric SingleValue(const DescPtr& desc, MetricType type, double value,
                   std::vector<std::string> label_values) {
  Metric m;
  m.desc = desc;
  m.type = type;
  m.value = value;
  m.label_values = std::move(label_values);
  return m;
}

uint32_t ReadSize(const char* p) {
  uint32_t n;
  // A size can start at any byte offset, for example right after a value of one byte, so it is
  // copied out rather than read through a uint32_t pointer.
  std::memcpy(&n, p, sizeof n);
  return n;
}

void AppendSize(std::string& out, size_t n) {
  // Written in the machine's own byte order, which ReadSize expects; the packed form is meant for
  // use in memory.
  const auto n32 = static_cast<uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&n32), sizeof n32);
}

}  // namespace

// The block is a four-byte total followed by the packed values, each a four-byte size and its
// bytes. {"a", "bc"} packs to 4 + 1 + 4 + 2 = 11 bytes, so the block takes 15. An empty list
// allocates nothing.
PackedLabelValues::PackedLabelValues(const std::vector<std::string>& values) {
  if (values.empty()) return;
  std::string packed;
  Pack(values, packed);
  block_.reset(new char[sizeof(uint32_t) + packed.size()]);
  const auto n = static_cast<uint32_t>(packed.size());
  std::memcpy(block_.get(), &n, sizeof n);
  std::memcpy(block_.get() + sizeof n, packed.data(), packed.size());
}

// The view points into the block and is valid as long as the block lives.
std::string_view PackedLabelValues::bytes() const {
  if (!block_) return {};
  return {block_.get() + sizeof(uint32_t), ReadSize(block_.get())};
}

// Relies on the sizes that Pack wrote. An empty value still takes four bytes, so {""} comes back
// as one empty string and differs from an empty list.
std::vector<std::string> PackedLabelValues::Unpack() const {
  std::vector<std::string> values;
  const std::string_view b = bytes();
  for (size_t at = 0; at < b.size();) {
    const uint32_t n = ReadSize(b.data() + at);
    at += sizeof n;
    values.emplace_back(b.substr(at, n));
    at += n;
  }
  return values;
}

// Appends to out without clearing it. The size before each value keeps lists apart that would join
// alike, such as {"a", "bc"} and {"ab", "c"}.
void PackedLabelValues::Pack(const std::vector<std::string>& values, std::string& out) {
  // Label values are bounded far below 4 GiB by the messages that carry them.
  for (const auto& v : values) {
    AppendSize(out, v.size());
    out += v;
  }
}

Counter::Counter(const Opts& opts) : desc_(DescOf(opts)) {}

Counter::Counter(DescPtr desc, std::vector<std::string> label_values)
    : desc_(std::move(desc)), label_values_(label_values) {}

void Counter::Add(double v) {
  // Zero is accepted; a negative amount is treated as a programming error and not reported to the
  // caller.
  if (v < 0) AbortTask(Sprintf("counter %q cannot decrease in value", desc_->fq_name()));
  // Relaxed order is enough because the sum stands alone and publishes no other data.
  value_.fetch_add(v, std::memory_order_relaxed);
}

void Counter::Describe(std::vector<DescPtr>& descs) const { descs.push_back(desc_); }

void Counter::Collect(std::vector<Metric>& metrics) const {
  metrics.push_back(SingleValue(desc_, MetricType::kCounter, Value(), label_values_.Unpack()));
}

Gauge::Gauge(const Opts& opts) : desc_(DescOf(opts)) {}

Gauge::Gauge(DescPtr desc, std::vector<std::string> label_values)
    : desc_(std::move(desc)), label_values_(label_values) {}

void Gauge::Describe(std::vector<DescPtr>& descs) const { descs.push_back(desc_); }

void Gauge::Collect(std::vector<Metric>& metrics) const {
  metrics.push_back(SingleValue(desc_, MetricType::kGauge, Value(), label_values_.Unpack()));
}

Histogram::Histogram(const HistogramOpts& opts) {
  desc_ = HistogramDesc(opts, {}, bounds_);
  // HistogramDesc has filled bounds_ by now, so the counts can be sized from it, with one extra
  // slot for samples above the last bound.
  counts_.assign(bounds_.size() + 1, 0);
}

// Takes the bounds as already checked. The counts are sized from the member because the parameter
// has been moved from.
Histogram::Histogram(DescPtr desc, std::vector<double> bounds,
                     std::vector<std::string> label_values)
    : desc_(std::move(desc)),
      bounds_(std::move(bounds)),
      label_values_(label_values),
      counts_(bounds_.size() + 1, 0) {}

// lower_bound finds the first bound not below v, so a sample equal to a bound belongs to it: with
// {0.1, 1, 10}, 0.1 goes to slot 0 and 50 to slot 3. Without the NaN case the search would return
// slot 0, as comparisons with NaN are false.
void Histogram::Observe(double v) {
  // NaN is above every bound: it only reaches +Inf.
  size_t i = std::isnan(v) ? bounds_.size()
                           : std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  std::lock_guard lock(mu_);
  // One slot per sample, not cumulative; Collect does the adding up. The three updates share the
  // lock so that a page never shows a count without its sum.
  counts_[i]++;
  count_++;
  sum_ += v;
}

uint64_t Histogram::SampleCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Histogram::SampleSum() const {
  std::lock_guard lock(mu_);
  return sum_;
}

void Histogram::Describe(std::vector<DescPtr>& descs) const { descs.push_back(desc_); }

void Histogram::Collect(std::vector<Metric>& metrics) const {
  Metric m;
  m.desc = desc_;
  m.type = MetricType::kHistogram;
  m.label_values = label_values_.Unpack();
  m.buckets.reserve(bounds_.size());
  std::lock_guard lock(mu_);
  // Slot counts {2, 1, 1, 1} become buckets of 2, 3 and 4. The last slot is not emitted, as
  // sample_count, here 5, already covers it.
  uint64_t running = 0;
  for (size_t i = 0; i < bounds_.size(); i++) {
    running += counts_[i];
    m.buckets.push_back({bounds_[i], running});
  }
  m.sample_count = count_;
  m.sample_sum = sum_;
  metrics.push_back(std::move(m));
}

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec(DescOf(opts, std::move(label_names)), [](DescPtr d, std::vector<std::string> lvs) {
        return std::make_shared<Counter>(std::move(d), std::move(lvs));
      }) {}

GaugeVec::GaugeVec(const Opts& opts, std::vector<std::string> label_names)
    : MetricVec(DescOf(opts, std::move(label_names)), [](DescPtr d, std::vector<std::string> lvs) {
        return std::make_shared<Gauge>(std::move(d), std::move(lvs));
      }) {}

HistogramVec::Setup HistogramVec::SetUp(const HistogramOpts& opts,
                                        std::vector<std::string> label_names) {
  // The description and the checked bounds come from one call but are needed in two places of the
  // base class constructor, so they travel together to the delegated constructor.
  Setup s;
  s.desc = HistogramDesc(opts, std::move(label_names), s.bounds);
  return s;
}

HistogramVec::HistogramVec(const HistogramOpts& opts, std::vector<std::string> label_names)
    : HistogramVec(SetUp(opts, std::move(label_names))) {}

// The bounds live in the factory, and each new child gets its own copy of them.
HistogramVec::HistogramVec(Setup s)
    : MetricVec(s.desc, [bounds = std::move(s.bounds)](DescPtr d, std::vector<std::string> lvs) {
        return std::make_shared<Histogram>(std::move(d), bounds, std::move(lvs));
      }) {}

Result<Metric> NewConstMetric(DescPtr desc, ValueType type, double value,
                              std::vector<std::string> label_values) {
  if (!desc) return {{}, NewError("constant metric without a description")};
  // An invalid description is reported with its own error before the label values are checked
  // against it.
  if (desc->err()) return {{}, desc->err()};
  if (Error err = ValidateLabelValues(*desc, label_values)) return {{}, err};
  MetricType t = type == ValueType::kCounter ? MetricType::kCounter
                 : type == ValueType::kGauge ? MetricType::kGauge
                                             : MetricType::kUntyped;
  return {SingleValue(desc, t, value, std::move(label_values)), nullptr};
}

Result<Metric> NewConstHistogram(DescPtr desc, uint64_t count, double sum,
                                 const std::map<double, uint64_t>& buckets,
                                 std::vector<std::string> label_values) {
  if (!desc) return {{}, NewError("constant histogram without a description")};
  if (desc->err()) return {{}, desc->err()};
  if (Error err = ValidateLabelValues(*desc, label_values)) return {{}, err};
  Metric m;
  m.desc = desc;
  m.type = MetricType::kHistogram;
  m.label_values = std::move(label_values);
  m.sample_count = count;
  m.sample_sum = sum;
  // The map yields the bounds in ascending order. The counts are passed on as given, so the caller
  // must supply them cumulative. Unlike in HistogramBounds, a +Inf bound is kept.
  for (const auto& [bound, cumulative] : buckets) {
    if (std::isnan(bound)) {
      return {{}, Errorf("histogram %q: NaN is not a bucket bound", desc->fq_name())};
    }
    m.buckets.push_back({bound, cumulative});
  }
  return {std::move(m), nullptr};
}

Metric MustNewConstMetric(DescPtr desc, ValueType type, double value,
                          std::vector<std::string> label_values) {
  auto [m, err] = NewConstMetric(std::move(desc), type, value, std::move(label_values));
  // For callers whose arguments are fixed in the code: an error goes to AbortTask instead of being
  // returned.
  if (err) AbortTask(ErrText(err));
  return m;
}

Metric MustNewConstHistogram(DescPtr desc, uint64_t count, double sum,
                             const std::map<double, uint64_t>& buckets,
                             std::vector<std::string> label_values) {
  auto [m, err] = NewConstHistogram(std::move(desc), count, sum, buckets, std::move(label_values));
  if (err) AbortTask(ErrText(err));
  return m;
}

}  // namespace base::metrics
