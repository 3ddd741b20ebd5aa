// Shared pieces of the kernel statistics collectors: the walk of the kernel's directories, the
// readers of counter and histogram attribute files, the two histogram text forms, and the count
// of what a scrape could not read.
//
// The collectors read everything afresh at every scrape. What cannot be read (a session that
// logs out while the scrape walks it, a file whose text the reader does not take) is left out of
// that scrape alone: the rest of the page is served, the skipped reads are counted in a metric
// and their cause is logged at most once a minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_tree.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/mutex.h"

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

// File access of one scrape, with the count of what it skipped. Not for concurrent use; a scrape
// makes its own.
class Files {
 public:
  explicit Files(base::FileTree& tree) : tree_(tree) {}

  // Calls fn for each entry of dir in name order; the first error of fn stops the walk and is
  // returned. A directory that cannot be listed gives its path error.
  base::Error ReadDir(const std::string& dir, const ReadDirFunc& fn) const;
  // False when the path does not exist (any stat failure).
  bool Exists(const std::string& path) const;
  // dir/name as an unsigned decimal number (white space trimmed). A failure is counted as
  // skipped (Skip), *out is left alone and the answer is false.
  bool ReadAttributeUint64(const std::string& dir, const std::string& name, uint64_t* out) const;
  // dir/name through parse; a failed read or parse is counted as skipped and gives false.
  bool ReadAttributeHist(const std::string& dir, const std::string& name, Histogram* out,
                         const HistogramParser& parse) const;

  // Counts one read left out of the scrape; cause says which and why.
  void Skip(base::Error cause) const;
  int skipped() const { return skipped_; }
  // The cause of the last skipped read; null when none was.
  const base::Error& last_cause() const { return last_cause_; }

 private:
  base::FileTree& tree_;
  mutable int skipped_ = 0;
  mutable base::Error last_cause_;
};

// A collector's count of skipped reads, for its metric and its log line. Scrapes may run at once.
class Skipped {
 public:
  static constexpr std::chrono::minutes kLogInterval{1};

  // clock: when the line was last written; the system clock when null. Neither is owned.
  Skipped(base::Clock* clock, const base::Logger* log);

  // Adds what a scrape skipped. When it skipped any and no line was written in the last
  // kLogInterval, logs at warning level how many reads were left out since the last line and
  // the last cause.
  void Add(const Files& scrape);
  uint64_t Total() const;

  // The metric: the count since the start, as a counter without labels.
  static base::metrics::DescPtr NewDesc();

 private:
  base::Clock& clock_;
  const base::Logger* const log_;  // the program log when null
  mutable base::Mutex mu_;
  uint64_t total_ ORV_GUARDED_BY(mu_) = 0;
  uint64_t unreported_ ORV_GUARDED_BY(mu_) = 0;
  std::optional<base::TimePoint> last_line_ ORV_GUARDED_BY(mu_);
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
