/*
 * Reads per-LUN statistics files from a directory tree and turns them into metrics, in two passes.
 * Collect first walks fabric, target and LUN directories, where ReadLun fills one optional slot
 * per file, then emits a sample for each slot that was filled. File names, slots and descriptors
 * are matched by position, so their orders must change together. Failed reads go to a Files object
 * that lives for one scrape; its count is then added to skipped_, which lasts as long as the
 * collector and is reported last.
 */
#include "pkg/tcm/collector.h"

#include <array>
#include <map>
#include <optional>

#include "base/sprintf.h"
#include "pkg/core/log.h"
#include "pkg/stats/stats.h"

namespace tcm {
namespace {

// Directories looked for directly under the root. One that does not exist is passed over and does
// not count as a skipped read.
constexpr std::array<const char*, 3> kFabrics = {"iscsi", "tcm_fc", "qla2xxx"};

// Read in this order, each by itself.
constexpr std::array<const char*, 10> kCounterFiles = {
    "aborts",    "bidi_cmds",   "bidi_errors", "queue_cmds", "read_bytes",
    "read_cmds", "read_errors", "write_bytes", "write_cmds", "write_errors"};
// Indexes into both kCounterFiles and LunStats::counters, so the order must match the file names:
// kQueueCmds is 3 and kCounterFiles[3] is "queue_cmds". A name added to one list alone would
// publish values under the wrong metric.
enum Counter {
  kAborts,
  kBidiCmds,
  kBidiErrors,
  kQueueCmds,
  kReadBytes,
  kReadCmds,
  kReadErrors,
  kWriteBytes,
  kWriteCmds,
  kWriteErrors,
};
// Same order as the descriptors in `hists` in Collect, which pairs the two by index.
constexpr std::array<const char*, 3> kHistFiles = {"read_hist", "write_hist", "sync_hist"};

// An empty slot means the file could not be read and yields no series; a file that reads 0 fills
// its slot and is served as 0.
struct LunStats {
  std::array<std::optional<uint64_t>, kCounterFiles.size()> counters;
  std::array<std::optional<stats::Histogram>, kHistFiles.size()> hists;
};

// `luns` is keyed by directory name, such as "lun_0", which becomes the lunno label unchanged.
struct TargetStats {
  std::string name;
  std::map<std::string, LunStats> luns;
};

// What cannot be read is skipped (counted by files), the rest is kept.
void ReadLun(const stats::Files& files, const std::string& lun_dir, LunStats* lun) {
  const std::string dir = lun_dir + "/statistics/scsi_tgt_port";
  for (size_t i = 0; i < kCounterFiles.size(); ++i) {
    uint64_t n = 0;
    if (files.ReadAttributeUint64(dir, kCounterFiles[i], &n)) lun->counters[i] = n;
  }
  for (size_t i = 0; i < kHistFiles.size(); ++i) {
    stats::Histogram h;
    if (files.ReadAttributeHist(dir, kHistFiles[i], &h, stats::ParseTCMHistogramm)) {
      lun->hists[i] = std::move(h);
    }
  }
}

}  // namespace

// A null tree is replaced here, while a null log stays null in log_ and is resolved by Log().
Collector::Collector(const CollectorOptions& options)
    : root_(options.root),
      tree_(options.tree != nullptr ? options.tree : &base::RealFileTree()),
      log_(options.log),
      skipped_(options.clock, options.log) {
  using base::metrics::NewDesc;
  // Collect passes label values without names, so they must follow the order given here: target,
  // then status where there is one, then lunno.
  aborts_ = NewDesc("iscsi_aborts_total", "How many aborts happened.", {"target", "lunno"});
  bidi_cmds_ = NewDesc("iscsi_bdir_cmds_total", "How many bidirectional commands done.",
                       {"target", "status", "lunno"});
  queue_depth_ =
      NewDesc("iscsi_queue_depth", "Count of requests in iscsi queue.", {"target", "lunno"});
  read_bytes_ =
      NewDesc("iscsi_read_bytes_total", "How many bytes for read done.", {"target", "lunno"});
  read_cmds_ = NewDesc("iscsi_read_cmds_total", "How many commands for read done.",
                       {"target", "status", "lunno"});
  write_bytes_ =
      NewDesc("iscsi_write_bytes_total", "How many bytes for write done.", {"target", "lunno"});
  write_cmds_ = NewDesc("iscsi_write_cmds_total", "How many commands for write done.",
                        {"target", "status", "lunno"});
  read_latency_ =
      NewDesc("iscsi_read_latency_ms", "read request latencies in ms", {"target", "lunno"});
  write_latency_ =
      NewDesc("iscsi_write_latency_ms", "write request latencies in ms", {"target", "lunno"});
  sync_latency_ =
      NewDesc("iscsi_sync_latency_ms", "sync request latencies in ms", {"target", "lunno"});
  skipped_desc_ = stats::Skipped::NewDesc();
}

base::Logger& Collector::Log() const { return log_ != nullptr ? *log_ : core::Log(); }

void Collector::Describe(std::vector<base::metrics::DescPtr>& descs) const {
  descs.insert(descs.end(),
               {aborts_, bidi_cmds_, queue_depth_, read_bytes_, read_cmds_, write_bytes_,
                write_cmds_, read_latency_, write_latency_, sync_latency_, skipped_desc_});
}

void Collector::Collect(std::vector<base::metrics::Metric>& out) const {
  // Made anew for each scrape, so that it holds this scrape's skips only and none is added to the
  // total twice.
  const stats::Files files(*tree_);
  std::vector<TargetStats> targets;
  for (const char* fabric : kFabrics) {
    const std::string dir = root_ + "/" + fabric;
    if (!files.Exists(dir)) continue;
    auto err = files.ReadDir(dir, [&](const std::string& path, const base::DirEntry& e) {
      // Returning no error moves the walk on to the next entry.
      if (e.type != base::FileType::Directory || e.name == "discovery_auth") return base::Error();
      TargetStats t{.name = e.name};
      // Only LUNs below tpgt_1 are read; those of another group would not appear.
      const std::string luns = path + "/tpgt_1/lun";
      auto err = files.ReadDir(luns, [&](const std::string& lun_path, const base::DirEntry& l) {
        if (l.type == base::FileType::Directory && l.name.starts_with("lun_")) {
          ReadLun(files, lun_path, &t.luns[l.name]);
        }
        return base::Error();
      });
      // The failure is recorded, not returned, so the targets that follow are still read. This
      // target is kept too, and without LUNs it simply emits nothing.
      if (err) files.Skip(base::Errorf("Failed to walk luns %s: %v", luns, err));
      targets.push_back(std::move(t));
      return base::Error();
    });
    if (err) files.Skip(base::Errorf("Failed to walk targets %s: %v", dir, err));
  }
  // Must precede the Total() below, so that a page includes its own skips: one bad file on the
  // first scrape already shows as 1.
  skipped_.Add(files);

  using base::metrics::ValueType;
  for (const TargetStats& t : targets) {
    for (const auto& [lunno, lun] : t.luns) {
      const auto& c = lun.counters;
      auto add = [&](const base::metrics::DescPtr& d, ValueType type,
                     const std::optional<uint64_t>& v, std::vector<std::string> labels) {
        if (!v) return;
        // A double holds integers exactly up to 2^53; larger counts are rounded.
        stats::AddMetric(out, Log(), d, type, static_cast<double>(*v), std::move(labels));
      };
      add(aborts_, ValueType::kCounter, c[kAborts], {t.name, lunno});
      add(bidi_cmds_, ValueType::kCounter, c[kBidiCmds], {t.name, "ok", lunno});
      // Errors share the family of the successful commands and differ only in status.
      add(bidi_cmds_, ValueType::kCounter, c[kBidiErrors], {t.name, "fail", lunno});
      // A gauge, since the number of queued requests can fall as well as rise.
      add(queue_depth_, ValueType::kGauge, c[kQueueCmds], {t.name, lunno});
      add(read_bytes_, ValueType::kCounter, c[kReadBytes], {t.name, lunno});
      add(read_cmds_, ValueType::kCounter, c[kReadCmds], {t.name, "ok", lunno});
      add(read_cmds_, ValueType::kCounter, c[kReadErrors], {t.name, "fail", lunno});
      add(write_bytes_, ValueType::kCounter, c[kWriteBytes], {t.name, lunno});
      add(write_cmds_, ValueType::kCounter, c[kWriteCmds], {t.name, "ok", lunno});
      add(write_cmds_, ValueType::kCounter, c[kWriteErrors], {t.name, "fail", lunno});
      const base::metrics::DescPtr* hists[] = {&read_latency_, &write_latency_, &sync_latency_};
      for (size_t i = 0; i < lun.hists.size(); ++i) {
        if (lun.hists[i])
          stats::AddHistogram(out, Log(), *hists[i], *lun.hists[i], {t.name, lunno});
      }
    }
  }
  // Emitted even when no target was found, with the total since this collector was made.
  stats::AddMetric(out, Log(), skipped_desc_, ValueType::kCounter,
                   static_cast<double>(skipped_.Total()), {});
}

std::shared_ptr<Collector> NewCollector(const CollectorOptions& options) {
  return std::make_shared<Collector>(options);
}

}  // namespace tcm
