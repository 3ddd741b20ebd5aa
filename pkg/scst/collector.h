// I/O statistics of the SCST kernel target for the monitor's "/metrics": counters per session and
// latency histograms per session and LUN, read afresh from sysfs at every scrape.
//
// What cannot be read is left out of that scrape alone: an unreadable file its one series, a
// directory that cannot be listed what lies below it; every other series is served. The skipped
// reads are counted in orvane_target_monitor_kernel_stats_skipped_total and logged at most once
// a minute (stats::Skipped). Scrapes may run at once and may see targets being created or
// removed.
#pragma once

#include <memory>
#include <vector>

#include "base/metrics/metrics.h"
#include "pkg/scst/sysfs.h"
#include "pkg/stats/stats.h"

namespace scst {

class Collector final : public base::metrics::Collector {
 public:
  // Uses root, tree, clock (the skipped reads' log line) and log of the options.
  explicit Collector(const Options& options = {});

  void Collect(std::vector<base::metrics::Metric>& metrics) const override;
  void Describe(std::vector<base::metrics::DescPtr>& descs) const override;

 private:
  base::Logger& Log() const;

  std::string root_;
  base::FileTree* tree_;
  base::Logger* log_;
  // The session counters in file order, then active commands and the four histograms.
  std::vector<base::metrics::DescPtr> session_counters_;
  base::metrics::DescPtr active_cmds_;
  std::vector<base::metrics::DescPtr> lun_hists_;
  base::metrics::DescPtr skipped_desc_;
  mutable stats::Skipped skipped_;
};

std::shared_ptr<Collector> NewCollector(const Options& options = {});

}  // namespace scst
