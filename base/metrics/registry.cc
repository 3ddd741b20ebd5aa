#include <algorithm>

#include "base/metrics/metrics.h"
#include "base/metrics/rows.h"
#include "base/process.h"
#include "base/sprintf.h"

namespace base::metrics {
namespace {

// Names a histogram writes its samples under, besides its own.
constexpr const char* kHistogramSuffixes[] = {"_bucket", "_sum", "_count"};

using internal::Row;
using internal::RowFamily;

// As a lexicographic comparison of the label pairs (name, then value), first pair first.
bool RowLess(const Row& a, const Row& b) {
  const std::vector<std::string>& an = *a.names;
  const std::vector<std::string>& bn = *b.names;
  std::string_view av = a.values, bv = b.values;
  for (size_t i = 0; i < an.size() && i < bn.size(); i++) {
    if (a.names != b.names && an[i] != bn[i]) return an[i] < bn[i];
    std::string_view x = internal::NextValue(av), y = internal::NextValue(bv);
    if (x != y) return x < y;
  }
  return an.size() < bn.size();
}

bool SameLabels(const Row& a, const Row& b) {
  return (a.names == b.names || *a.names == *b.names) && a.values == b.values;
}

// Gathering state: families by name and the series seen so far.
class Gathering {
 public:
  // Takes the metric's label values.
  void Add(Metric& m) {
    if (Error err = Process(m)) errors_.push_back(err);
  }

  // The families sorted by name, their rows sorted and without a repeated series; the error of
  // everything left out.
  Error Finish(std::vector<RowFamily>& out) {
    out.reserve(families_.size());
    for (auto& [name, family] : families_) {
      // Stable: of a series collected twice, the first one collected stays.
      std::stable_sort(family.rows.begin(), family.rows.end(), RowLess);
      auto& rows = family.rows;
      size_t kept = 0;
      for (size_t i = 0; i < rows.size(); i++) {
        if (kept > 0 && SameLabels(rows[kept - 1], rows[i])) {
          errors_.push_back(
              Errorf("collected metric %q was collected before with the same name and label values",
                     name));
          continue;
        }
        if (kept != i) rows[kept] = std::move(rows[i]);
        kept++;
      }
      rows.resize(kept);
      out.push_back(std::move(family));
    }
    families_.clear();
    Error err;
    if (errors_.size() == 1) err = errors_[0];
    if (errors_.size() > 1) err = std::make_shared<MultiError>(std::move(errors_));
    return err;
  }

 private:
  Error Process(Metric& m) {
    if (!m.desc) return NewError("collected metric without a description");
    const Desc& d = *m.desc;
    if (d.err()) return Wrap(d.err(), "collected metric with an invalid description");
    if (Error err = ValidateLabelValues(d, m.label_values)) {
      return Wrap(err, Sprintf("collected metric %q", d.fq_name()));
    }
    if (Error err = CheckNameClash(d.fq_name(), m.type)) return err;

    auto it = families_.find(d.fq_name());
    if (it == families_.end()) {
      RowFamily f;
      f.name = d.fq_name();
      f.help = d.help();
      f.type = m.type;
      it = families_.emplace(f.name, std::move(f)).first;
    }
    RowFamily& family = it->second;
    if (family.type != m.type) {
      return Errorf("collected metric %q should be a %s", d.fq_name(), MetricTypeName(family.type));
    }
    if (family.help != d.help()) {
      return Errorf("collected metric %q has help %q but should have %q", d.fq_name(), d.help(),
                    family.help);
    }

    // Taken whole, so that the metric keeps no block of its own until the collector's list goes.
    std::vector<std::string> values = std::move(m.label_values);
    pairs_.clear();
    for (const auto& [name, value] : d.const_labels()) pairs_.push_back({&name, &value});
    for (size_t i = 0; i < values.size(); i++) {
      pairs_.push_back({&d.variable_labels()[i], &values[i]});
    }
    std::sort(pairs_.begin(), pairs_.end(),
              [](const Pair& a, const Pair& b) { return *a.name < *b.name; });
    sorted_names_.clear();
    size_t size = 0;
    for (const Pair& p : pairs_) {
      sorted_names_.push_back(*p.name);
      size += p.value->size() + (p.value->size() < 0x80 ? 1 : 5);
    }
    Row row;
    row.names = &*names_.insert(sorted_names_).first;
    row.values.reserve(size);
    for (const Pair& p : pairs_) internal::AppendValue(row.values, *p.value);
    // Exactly its size: a page's rows are tens of thousands.
    row.values.shrink_to_fit();
    row.value = m.value;
    if (m.type == MetricType::kHistogram) {
      row.histogram = std::make_unique<internal::HistogramPart>(
          internal::HistogramPart{m.sample_count, m.sample_sum, std::move(m.buckets)});
    }
    family.rows.push_back(std::move(row));
    return nullptr;
  }

  // A histogram "x" writes "x_bucket", "x_sum" and "x_count": no other family may use those.
  Error CheckNameClash(const std::string& name, MetricType type) const {
    for (const char* suffix : kHistogramSuffixes) {
      std::string s = suffix;
      if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
        auto it = families_.find(name.substr(0, name.size() - s.size()));
        if (it != families_.end() && it->second.type == MetricType::kHistogram) {
          return Errorf(
              "collected metric named %q collides with previously collected histogram "
              "named %q",
              name, it->first);
        }
      }
      if (type == MetricType::kHistogram && families_.count(name + s) > 0) {
        return Errorf(
            "collected histogram named %q collides with previously collected metric "
            "named %q",
            name, name + s);
      }
    }
    return nullptr;
  }

  struct Pair {
    const std::string* name;
    const std::string* value;
  };
  std::map<std::string, RowFamily> families_;
  // The label names of the rows: the rows point at them, so they live as long as the gathering.
  std::set<std::vector<std::string>> names_;
  std::vector<Error> errors_;
  // Scratch of Process.
  std::vector<Pair> pairs_;
  std::vector<std::string> sorted_names_;
};

}  // namespace

std::string MultiError::Text() const {
  std::string out = Sprintf("%d error(s) occurred:", errors_.size());
  for (const auto& e : errors_) out += "\n* " + ErrText(e);
  return out;
}

std::string AlreadyRegisteredError::Text() const {
  return "duplicate metrics collector registration attempted";
}

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return NewError("cannot register a null collector");
  std::vector<DescPtr> descs;
  c->Describe(descs);

  std::lock_guard lock(mu_);
  std::set<std::string> ids;
  std::map<std::string, std::string> new_dims;
  Error duplicate;
  for (const auto& d : descs) {
    if (!d) return NewError("collector described a null descriptor");
    if (d->err()) return Wrap(d->err(), Sprintf("descriptor %s is invalid", d->ToString()));
    if (desc_ids_.count(d->id()) > 0 && !duplicate) {
      duplicate = Errorf(
          "descriptor %s already exists with the same fully-qualified name and const label values",
          d->ToString());
    }
    ids.insert(d->id());
    if (auto it = dim_keys_by_name_.find(d->fq_name()); it != dim_keys_by_name_.end()) {
      if (it->second != d->dim_key()) {
        return Errorf(
            "a previously registered descriptor with the same fully-qualified name as %s has "
            "different label names or a different help string",
            d->ToString());
      }
    } else if (auto [jt, added] = new_dims.emplace(d->fq_name(), d->dim_key());
               !added && jt->second != d->dim_key()) {
      return Errorf(
          "descriptors reported by collector have inconsistent label names or help strings for "
          "the same fully-qualified name, offending descriptor: %s",
          d->ToString());
    }
  }

  if (ids.empty()) {
    for (const auto& u : unchecked_) {
      if (u == c) return std::make_shared<AlreadyRegisteredError>(u, c);
    }
    unchecked_.push_back(std::move(c));
    return nullptr;
  }
  if (auto it = collectors_by_id_.find(ids); it != collectors_by_id_.end()) {
    return std::make_shared<AlreadyRegisteredError>(it->second.collector, c);
  }
  if (duplicate) return duplicate;

  desc_ids_.insert(ids.begin(), ids.end());
  dim_keys_by_name_.merge(new_dims);
  collectors_by_id_.emplace(std::move(ids), Entry{std::move(c), std::move(descs)});
  return nullptr;
}

void Registry::MustRegister(std::shared_ptr<Collector> c) {
  if (Error err = Register(std::move(c))) AbortTask(ErrText(err));
}

bool Registry::Unregister(const std::shared_ptr<Collector>& c) {
  if (!c) return false;
  std::vector<DescPtr> descs;
  c->Describe(descs);
  std::set<std::string> ids;
  for (const auto& d : descs) {
    if (d) ids.insert(d->id());
  }

  std::lock_guard lock(mu_);
  if (ids.empty()) {
    auto it = std::find(unchecked_.begin(), unchecked_.end(), c);
    if (it == unchecked_.end()) return false;
    unchecked_.erase(it);
    return true;
  }
  auto it = collectors_by_id_.find(ids);
  if (it == collectors_by_id_.end()) return false;
  for (const auto& id : ids) desc_ids_.erase(id);
  collectors_by_id_.erase(it);
  RebuildDims();
  return true;
}

// A name whose last collector is gone may come back with other labels or help.
void Registry::RebuildDims() {
  dim_keys_by_name_.clear();
  for (const auto& [ids, entry] : collectors_by_id_) {
    for (const auto& d : entry.descs) dim_keys_by_name_.emplace(d->fq_name(), d->dim_key());
  }
}

void Collector::CollectEach(const std::function<void(Metric&)>& fn) const {
  std::vector<Metric> metrics;
  Collect(metrics);
  for (auto& m : metrics) fn(m);
}

std::vector<std::shared_ptr<Collector>> Registry::Collectors() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  std::lock_guard lock(mu_);
  for (const auto& [ids, entry] : collectors_by_id_) collectors.push_back(entry.collector);
  collectors.insert(collectors.end(), unchecked_.begin(), unchecked_.end());
  return collectors;
}

namespace {

// Every collector's metrics, one collector at a time; outside the registry's lock: collectors
// may read the kernel or take locks of their own.
void CollectInto(Gathering& g, const std::vector<std::shared_ptr<Collector>>& collectors) {
  for (const auto& c : collectors) c->CollectEach([&g](Metric& m) { g.Add(m); });
}

}  // namespace

Result<std::vector<MetricFamily>> Registry::Gather() const {
  Gathering g;
  CollectInto(g, Collectors());
  std::vector<RowFamily> rows;
  Error err = g.Finish(rows);
  std::vector<MetricFamily> out;
  out.reserve(rows.size());
  for (RowFamily& rf : rows) {
    MetricFamily f{.name = std::move(rf.name), .help = std::move(rf.help), .type = rf.type};
    f.series.reserve(rf.rows.size());
    for (Row& row : rf.rows) {
      Series s;
      std::string_view values = row.values;
      for (const std::string& name : *row.names) {
        s.labels.push_back({name, std::string(internal::NextValue(values))});
      }
      s.value = row.value;
      if (row.histogram) {
        s.sample_count = row.histogram->sample_count;
        s.sample_sum = row.histogram->sample_sum;
        s.buckets = std::move(row.histogram->buckets);
      }
      f.series.push_back(std::move(s));
    }
    out.push_back(std::move(f));
  }
  return {std::move(out), err};
}

Error Registry::WriteText(std::string& out) const {
  // Written from the compact rows: the gathered series are held once, beside the page.
  Gathering g;
  CollectInto(g, Collectors());
  std::vector<RowFamily> families;
  Error err = g.Finish(families);
  internal::WriteRowsText(out, families);
  return err;
}

std::string Registry::Expose() const {
  std::string out;
  // The page carries what was gathered; WriteText is the call for who wants the failure too.
  IgnoreError(WriteText(out));
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: the process ends with _exit while tasks may still update metrics.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace base::metrics
