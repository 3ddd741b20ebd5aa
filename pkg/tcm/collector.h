// I/O statistics of the LIO kernel target for the monitor's "/metrics": counters and latency
// histograms per LUN, read afresh from configfs at every scrape.
//
// What cannot be read is left out of that scrape alone: an unreadable file its one series, a
// target whose LUN directory cannot be listed its LUNs; every other series is served. The skipped
// reads are counted in orvane_target_monitor_kernel_stats_skipped_total and logged at most once
// a minute (stats::Skipped).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/file_tree.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "pkg/stats/stats.h"

namespace tcm {

inline constexpr char kConfigfsRoot[] = "/sys/kernel/config/target";

struct CollectorOptions {
  std::string root = kConfigfsRoot;
  base::FileTree* tree = nullptr;  // the real file system
  base::Logger* log = nullptr;     // the program log
  base::Clock* clock = nullptr;    // the skipped reads' log line; the system clock
};

class Collector final : public base::metrics::Collector {
 public:
  explicit Collector(const CollectorOptions& options = {});

  void Collect(std::vector<base::metrics::Metric>& metrics) const override;
  void Describe(std::vector<base::metrics::DescPtr>& descs) const override;

 private:
  base::Logger& Log() const;

  std::string root_;
  base::FileTree* tree_;
  base::Logger* log_;
  base::metrics::DescPtr aborts_, bidi_cmds_, queue_depth_, read_bytes_, read_cmds_, write_bytes_,
      write_cmds_, read_latency_, write_latency_, sync_latency_, skipped_desc_;
  mutable stats::Skipped skipped_;
};

std::shared_ptr<Collector> NewCollector(const CollectorOptions& options = {});

}  // namespace tcm
