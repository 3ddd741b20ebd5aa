// Shared pieces of the kernel statistics collectors: the walk of the kernel's directories, the
// readers of counter and histogram attribute files, and the two histogram text forms.
//
// The collectors read everything afresh at every scrape and keep nothing: a failed read is logged
// here and reported as false, so the caller only decides what to leave out of that scrape.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_tree.h"
#include "base/log.h"
#include "base/metrics/metrics.h"

namespace stats {

// One latency histogram as the kernel reports it.
struct Histogram {
  std::string Name;                    // not filled
  std::map<double, uint64_t> Buckets;  // upper bound -> cumulative count up to it
  uint64_t Count = 0;                  // every request, also those above the highest bound
  uint64_t Sum = 0;
};

// Called with the entry's full path (directory + "/" + name) and the entry itself.
using ReadDirFunc = std::function<base::Error(const std::string& path, const base::DirEntry& info)>;
using HistogramParser = std::function<base::Result<Histogram>(std::string_view text)>;

// The LIO form: one line of 37 counts (one per bound of core::LunHistItems, the last above
// them all), then the sum.
base::Result<Histogram> ParseTCMHistogramm(std::string_view text);
// The SCST form: one line of "bound:count" fields (the last field's bound is not a bucket), then
// the sum.
base::Result<Histogram> ParseSCSTHistogram(std::string_view text);

// File access of one scrape. Not for concurrent use; a scrape makes its own.
class Files {
 public:
  Files(base::FileTree& tree, const base::Logger& log) : tree_(tree), log_(log) {}

  // Calls fn for each entry of dir in name order; the first error of fn stops the walk and is
  // returned. A directory that cannot be listed gives its path error.
  base::Error ReadDir(const std::string& dir, const ReadDirFunc& fn) const;
  // False when the path does not exist (any stat failure).
  bool Exists(const std::string& path) const;
  // dir/name as an unsigned decimal number (white space trimmed). A failure is logged at error
  // level, *out is left alone and the answer is false.
  bool ReadAttributeUint64(const std::string& dir, const std::string& name, uint64_t* out) const;
  // dir/name through parse; a failed read or parse is logged at error level and gives false.
  bool ReadAttributeHist(const std::string& dir, const std::string& name, Histogram* out,
                         const HistogramParser& parse) const;

 private:
  base::FileTree& tree_;
  const base::Logger& log_;
};

}  // namespace stats

namespace stats {

// Appends one constant metric; one the metrics library refuses (a label value that is not UTF-8,
// a NaN bound) is logged and left out: a scrape never fails on account of the kernel's names.
void AddMetric(std::vector<base::metrics::Metric>& out, const base::Logger& log,
               const base::metrics::DescPtr& desc, base::metrics::ValueType type, double value,
               std::vector<std::string> labels);
void AddHistogram(std::vector<base::metrics::Metric>& out, const base::Logger& log,
                  const base::metrics::DescPtr& desc, const Histogram& h,
                  std::vector<std::string> labels);

}  // namespace stats
