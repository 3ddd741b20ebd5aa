/*
 * Turns the text of kernel statistics files into histograms and metrics while keeping a scrape
 * alive when single reads fail. A scrape reads through its own Files, which passes histogram text
 * to a parser and records a failed attribute read as a count and a last cause. Skipped gathers
 * those counts from scrapes that may run at once, under its mutex. Its Add takes the whole count
 * of a Files, so it belongs once after the scrape's last read. AddMetric and AddHistogram then
 * append the values to the scrape's output.
 */
#include "pkg/stats/stats.h"

#include <vector>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "pkg/core/log.h"
#include "pkg/core/node.h"
#include "pkg/sysfs/sysfs.h"

namespace stats {
namespace {

// Lines ended by "\n": a final line end closes the last line and starts no new one, so
// "A\nB\n" is two lines and "A\nB\n\n" three.
std::vector<std::string_view> Lines(std::string_view text) {
  // The lines are views into text, so the caller's buffer must outlive them. Empty text gives no
  // lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The final line end is optional: "1 2\n3" and "1 2\n3\n" both pass, while a blank line after the
// sum makes three lines and is refused.
base::Result<std::vector<std::string_view>> TwoLines(std::string_view text) {
  auto lines = Lines(text);
  if (lines.size() != 2) {
    return {
        {},
        base::Errorf("Histogramm: invalid number of lines %d", static_cast<int64_t>(lines.size()))};
  }
  return {lines, nullptr};
}

base::Result<uint64_t> ParseCounter(std::string_view field) {
  auto [n, err] = base::ParseUint(field, 10, 64);
  if (err) {
    return {0, base::Errorf("Histogramm: can't parse counter(%s): %v", field, err)};
  }
  return {n, nullptr};
}

base::Error ParseSum(std::string_view line, Histogram* h) {
  auto [n, err] = base::ParseUint(line, 10, 64);
  if (err) {
    return base::NewError(base::Sprintf("Histogramm: can't parse latencies(%s): %v", line, err));
  }
  h->Sum = n;
  return nullptr;
}

}  // namespace

base::Result<Histogram> ParseTCMHistogramm(std::string_view text) {
  auto [lines, lerr] = TwoLines(text);
  if (lerr) return {{}, lerr};
  const std::vector<std::string> fields = base::Fields(lines[0]);
  // One field more than there are bounds: the extra one counts the requests above the highest
  // bound.
  const size_t want = core::LunHistItems.size() + 1;
  if (fields.size() != want) {
    return {{},
            base::Errorf("Histogramm: invalid number of items %d != %d",
                         static_cast<int64_t>(fields.size()), static_cast<int64_t>(want))};
  }
  Histogram h;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto [n, err] = ParseCounter(fields[i]);
    if (err) return {{}, err};
    // The file gives a count per bucket but Buckets wants running totals: counts 5, 0, 2 are
    // stored as 5, 5, 7.
    h.Count += n;
    // The last field has no bound, so it goes into Count alone; the check also keeps the index
    // inside LunHistItems.
    if (i < core::LunHistItems.size()) {
      h.Buckets[static_cast<double>(core::LunHistItems[i])] = h.Count;
    }
  }
  if (auto err = ParseSum(lines[1], &h)) return {{}, err};
  return {std::move(h), nullptr};
}

// For "10:4 20:1 30:2" the buckets become 10 -> 4 and 20 -> 5, and Count ends at 7: the last field
// is counted but gets no bucket.
base::Result<Histogram> ParseSCSTHistogram(std::string_view text) {
  auto [lines, lerr] = TwoLines(text);
  if (lerr) return {{}, lerr};
  const std::vector<std::string> fields = base::Fields(lines[0]);
  Histogram h;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& field = fields[i];
    const size_t colon = field.find(':');
    if (colon == std::string::npos) {
      return {{}, base::Errorf("Histogramm: can't parse bucket %s from %s", field, lines[0])};
    }
    // Cut at every ":": a third part is ignored.
    const std::string_view bound_text = std::string_view(field).substr(0, colon);
    std::string_view count_text = std::string_view(field).substr(colon + 1);
    // "10:4:9" gives the count 4. Without a second colon find returns npos, and substr then keeps
    // the whole rest.
    count_text = count_text.substr(0, count_text.find(':'));
    // The last field's bound must parse too, although it is not stored.
    auto [bound, berr] = base::ParseFloat(bound_text);
    if (berr) {
      return {{}, base::Errorf("Histogramm: can't parse upper bound(%s): %v", bound_text, berr)};
    }
    auto [n, cerr] = ParseCounter(count_text);
    if (cerr) return {{}, cerr};
    h.Count += n;
    if (i + 1 < fields.size()) h.Buckets[bound] = h.Count;
  }
  if (auto err = ParseSum(lines[1], &h)) return {{}, err};
  return {std::move(h), nullptr};
}

// Errors go to the caller and are not counted here; a caller that carries on without the directory
// has to call Skip itself.
base::Error Files::ReadDir(const std::string& dir, const ReadDirFunc& fn) const {
  std::vector<base::DirEntry> entries;
  if (int e = tree_.ReadDir(dir, &entries)) return base::PathErr("open", dir, e);
  // The listing is complete before the first call of fn, so an entry may already be gone when fn
  // reads it.
  for (const base::DirEntry& entry : entries) {
    if (auto err = fn(dir + "/" + entry.name, entry)) return err;
  }
  return nullptr;
}

// A failed stat is an answer, not a skipped read, so it leaves the count alone.
bool Files::Exists(const std::string& path) const {
  base::FileStat st;
  return tree_.Stat(path, &st) == 0;
}

bool Files::ReadAttributeUint64(const std::string& dir, const std::string& name,
                                uint64_t* out) const {
  const std::string path = dir + "/" + name;
  sysfs::Attribute attr(path, &tree_);
  auto [n, err] = attr.ReadUint64();
  if (err) {
    // A read failure names the file; the parser's does not.
    Skip(base::ErrText(err).find(path) == std::string::npos ? base::Errorf("%s: %v", path, err)
                                                            : err);
    return false;
  }
  *out = n;
  return true;
}

bool Files::ReadAttributeHist(const std::string& dir, const std::string& name, Histogram* out,
                              const HistogramParser& parse) const {
  sysfs::Attribute attr(dir + "/" + name, &tree_);
  auto [text, err] = attr.Read();
  if (err) {
    Skip(err);
    return false;
  }
  // parse must hold a function, since calling an empty std::function throws.
  auto [h, perr] = parse(text);
  if (perr) {
    // The parser sees only the text, so the file's path is put in front of its error here.
    Skip(base::Errorf("%s/%s: %v", dir, name, perr));
    return false;
  }
  *out = std::move(h);
  return true;
}

// Const so that the const readers can record failures in the mutable members. A later cause
// replaces the earlier one.
void Files::Skip(base::Error cause) const {
  skipped_++;
  last_cause_ = std::move(cause);
}

// Only a reference and a pointer are kept, so a given clock and log must outlive this object.
Skipped::Skipped(base::Clock* clock, const base::Logger* log)
    : clock_(clock != nullptr ? *clock : base::SystemClock()), log_(log) {}

void Skipped::Add(const Files& scrape) {
  // A scrape without skips never logs, so counts held back earlier wait for the next scrape that
  // skips something.
  if (scrape.skipped() == 0) return;
  // Held until the line is written and the state reset, so that of two scrapes ending together
  // only one logs.
  base::MutexLock lock(mu_);
  total_ += static_cast<uint64_t>(scrape.skipped());
  unreported_ += static_cast<uint64_t>(scrape.skipped());
  const base::TimePoint now = clock_.Now();
  // With 3 skips at 0 s the first line reports 3; 2 more at 20 s and 4 at 50 s are held back, and
  // 1 at 60 s logs 7.
  if (last_line_ && now - *last_line_ < kLogInterval) return;
  (log_ != nullptr ? *log_ : core::Log())
      .Warningf(
          "Left %d unreadable kernel statistics out of the metrics since the last such "
          "line; the last: %v",
          static_cast<int64_t>(unreported_), scrape.last_cause());
  // Only the count for the log line starts again; total_ keeps growing because it feeds a counter.
  unreported_ = 0;
  last_line_ = now;
}

uint64_t Skipped::Total() const {
  base::MutexLock lock(mu_);
  return total_;
}

base::metrics::DescPtr Skipped::NewDesc() {
  return base::metrics::NewDesc(
      "orvane_target_monitor_kernel_stats_skipped_total",
      "How many kernel statistics files and directories the scrapes could not read and left out.",
      {});
}

}  // namespace stats

namespace stats {

void AddMetric(std::vector<base::metrics::Metric>& out, const base::Logger& log,
               const base::metrics::DescPtr& desc, base::metrics::ValueType type, double value,
               std::vector<std::string> labels) {
  auto [m, err] = base::metrics::NewConstMetric(desc, type, value, std::move(labels));
  if (err) {
    log.Errorf("Can't make metric %s: %v", desc->fq_name(), err);
    return;
  }
  out.push_back(std::move(m));
}

void AddHistogram(std::vector<base::metrics::Metric>& out, const base::Logger& log,
                  const base::metrics::DescPtr& desc, const Histogram& h,
                  std::vector<std::string> labels) {
  // Count is passed beside the buckets because it includes requests above the highest bound. As a
  // double, a Sum above 2^53 may be rounded.
  auto [m, err] = base::metrics::NewConstHistogram(desc, h.Count, static_cast<double>(h.Sum),
                                                   h.Buckets, std::move(labels));
  if (err) {
    log.Errorf("Can't make metric %s: %v", desc->fq_name(), err);
    return;
  }
  out.push_back(std::move(m));
}

}  // namespace stats
