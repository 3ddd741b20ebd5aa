// Internal to base/metrics: a gathered series in compact form. A page of a series per volume and
// node gathers tens of thousands; as a Series each held a vector of label pairs and a block per
// value (about 300 bytes), as a Row one block for its values (about 120 bytes).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/metrics.h"

namespace base::metrics::internal {

struct HistogramPart {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Bucket> buckets;
};

struct Row {
  // The label names, sorted; shared by every row with the same names.
  const std::vector<std::string>* names = nullptr;
  // The values in the order of names, each after its length (a base-128 varint).
  std::string values;
  double value = 0;
  std::unique_ptr<HistogramPart> histogram;  // histograms only
};

struct RowFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Row> rows;  // sorted by their labels, no two alike
};

// The next packed value of `rest`, taken off its front.
std::string_view NextValue(std::string_view& rest);
void AppendValue(std::string& out, std::string_view value);

// The text exposition of the families, as WriteTextFormat writes them as Series; each family's
// rows are released once written.
void WriteRowsText(std::string& out, std::vector<RowFamily>& families);

}  // namespace base::metrics::internal
