// I/O statistics of the SCST kernel target for the monitor's "/metrics": counters per session and
// latency histograms per session and LUN, read afresh from sysfs at every scrape.
//
// One unreadable file drops its target and every target after it in that driver's directory from
// the scrape (logged); the next scrape reads everything again. No state, no locks: scrapes may run
// at once and may see targets being created or removed.
#pragma once

#include <memory>
#include <vector>

#include "base/metrics/metrics.h"
#include "pkg/scst/sysfs.h"

namespace scst {

class Collector final : public base::metrics::Collector {
 public:
  // Uses root, tree and log of the options.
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
};

std::shared_ptr<Collector> NewCollector(const Options& options = {});

}  // namespace scst
