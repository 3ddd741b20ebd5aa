/*
 * Turns the SCST sysfs tree into metrics in two passes: a scrape first walks drivers, targets,
 * sessions and LUNs into plain structs, then emits series from what was filled in. Position ties
 * the passes together: entry i of a table, slot i of the values read and descriptor i of the
 * collector are the same metric. A value that could not be read stays an empty optional and yields
 * no series. Failed reads gather in a stats::Files made for that scrape and join the collector's
 * running total before it is emitted.
 */
#include "pkg/scst/collector.h"

#include <array>
#include <map>
#include <optional>
#include <string>

#include "base/sprintf.h"
#include "pkg/core/log.h"
#include "pkg/stats/stats.h"

namespace scst {
namespace {

struct FileMetric {
  const char* file;
  const char* name;
  const char* help;
};

// Table order is the order of reading, sending and describing.
constexpr std::array<FileMetric, 8> kSessionCounters = {{
    {"bidi_cmd_count", "iscsi_bidi_cmds_total", "How many bidirectional commands done."},
    {"read_cmd_count", "iscsi_read_cmds_total", "How many commands for read done."},
    {"write_cmd_count", "iscsi_write_cmds_total", "How many commands for write done."},
    {"none_cmd_count", "iscsi_none_cmds_total", "How many none commands done."},
    {"unknown_cmd_count", "iscsi_unknown_cmds_total", "How many unknown commands done."},
    {"read_io_count_kb", "iscsi_read_kbytes_total", "How many kbytes for read done."},
    {"write_io_count_kb", "iscsi_write_kbytes_total", "How many kbytes for write done."},
    {"bidi_io_count_kb", "iscsi_bidi_kbytes_total", "How many kbytes for bidi done."},
}};
constexpr FileMetric kActiveCmds = {"active_commands", "iscsi_active_cmds_total",
                                    "How many active commands done."};
constexpr std::array<FileMetric, 4> kLunHists = {{
    {"hist_none", "iscsi_none_latency_ms", "none request latencies in ms"},
    {"hist_unknown", "iscsi_unknown_latency_ms", "unknown request latencies in ms"},
    {"hist_read", "iscsi_read_latency_ms", "read request latencies in ms"},
    {"hist_write", "iscsi_write_latency_ms", "write request latencies in ms"},
}};

struct LunStats {
  std::optional<uint64_t> active_commands;
  // The length must change together with kLunHists: ReadLun indexes this array by the table's
  // size, and Collect indexes lun_hists_ by the array's. The session counters below are tied to
  // their table in the same way.
  std::array<std::optional<stats::Histogram>, 4> hists;
};

struct SessionStats {
  std::array<std::optional<uint64_t>, 8> counters;
  // Keyed by directory name, which becomes the lunno label unchanged ("lun0", not "0"). The map
  // sorts as text, so lun10 goes out before lun2.
  std::map<std::string, LunStats> luns;
};

struct TargetStats {
  std::string name;
  std::map<std::string, SessionStats> sessions;
};

// The prefix alone would also take the "luns" directory beside lun0, and the type check drops
// plain files such as lunx_file.
bool IsLunDir(const base::DirEntry& e) {
  return e.type == base::FileType::Directory && e.name.starts_with("lun") && e.name != "luns";
}

// Each file by itself: what cannot be read is skipped (counted by files), the rest is kept.
std::optional<uint64_t> ReadCounter(const stats::Files& files, const std::string& dir,
                                    const char* name) {
  uint64_t n = 0;
  // Keeps an unreadable file apart from one that holds 0, which still gets its series.
  if (!files.ReadAttributeUint64(dir, name, &n)) return std::nullopt;
  return n;
}

void ReadLun(const stats::Files& files, const std::string& dir, LunStats* lun) {
  lun->active_commands = ReadCounter(files, dir, kActiveCmds.file);
  for (size_t i = 0; i < kLunHists.size(); ++i) {
    stats::Histogram h;
    if (files.ReadAttributeHist(dir, kLunHists[i].file, &h, stats::ParseSCSTHistogram)) {
      lun->hists[i] = std::move(h);
    }
  }
}

void ReadSession(const stats::Files& files, const std::string& dir, SessionStats* s) {
  for (size_t i = 0; i < kSessionCounters.size(); ++i) {
    s->counters[i] = ReadCounter(files, dir, kSessionCounters[i].file);
  }
  auto err = files.ReadDir(dir, [&](const std::string& path, const base::DirEntry& e) {
    // The map entry is made before its files are read, so a LUN that vanishes during the walk may
    // remain with empty slots and emit nothing.
    if (IsLunDir(e)) ReadLun(files, path, &s->luns[e.name]);
    return base::Error();
  });
  // Counters and LUNs read before the listing failed are kept.
  if (err) files.Skip(base::Errorf("Failed to walk sessions %s: %v", dir, err));
}

void ReadTarget(const stats::Files& files, const std::string& dir, TargetStats* t) {
  const std::string sessions = dir + "/sessions";
  auto err = files.ReadDir(sessions, [&](const std::string& path, const base::DirEntry& e) {
    if (e.type == base::FileType::Directory) ReadSession(files, path, &t->sessions[e.name]);
    return base::Error();
  });
  if (err) files.Skip(base::Errorf("Failed to walk sessions %s: %v", sessions, err));
}

}  // namespace

Collector::Collector(const Options& options)
    : root_(options.root),
      tree_(options.tree != nullptr ? options.tree : &base::RealFileTree()),
      log_(options.log),
      skipped_(options.clock, options.log) {
  using base::metrics::NewDesc;
  for (const FileMetric& m : kSessionCounters) {
    session_counters_.push_back(NewDesc(m.name, m.help, {"target", "ini"}));
  }
  active_cmds_ = NewDesc(kActiveCmds.name, kActiveCmds.help, {"target", "ini", "lunno"});
  for (const FileMetric& m : kLunHists) {
    lun_hists_.push_back(NewDesc(m.name, m.help, {"target", "ini", "lunno"}));
  }
  skipped_desc_ = stats::Skipped::NewDesc();
}

// Resolved at each use: without a log in the options, lines go to whatever core::Log() returns
// then.
base::Logger& Collector::Log() const { return log_ != nullptr ? *log_ : core::Log(); }

void Collector::Describe(std::vector<base::metrics::DescPtr>& descs) const {
  descs.insert(descs.end(), session_counters_.begin(), session_counters_.end());
  descs.push_back(active_cmds_);
  descs.insert(descs.end(), lun_hists_.begin(), lun_hists_.end());
  descs.push_back(skipped_desc_);
}

void Collector::Collect(std::vector<base::metrics::Metric>& out) const {
  const stats::Files files(*tree_);
  std::vector<TargetStats> targets;
  for (std::string_view driver : {DriverISCSI, DriverFC}) {
    const std::string dir = root_ + "/targets/" + std::string(driver);
    // A driver that is not present is normal, not a skipped read: nothing is counted or logged for
    // it.
    if (!files.Exists(dir)) continue;
    auto err = files.ReadDir(dir, [&](const std::string& path, const base::DirEntry& e) {
      if (e.type != base::FileType::Directory) return base::Error();
      TargetStats t{.name = e.name};
      ReadTarget(files, path, &t);
      targets.push_back(std::move(t));
      return base::Error();
    });
    if (err) files.Skip(base::Errorf("Failed to walk targets %s: %v", dir, err));
  }
  // Must come before Total() is read below, so that the page already counts this scrape's own
  // skips.
  skipped_.Add(files);

  using base::metrics::ValueType;
  for (const TargetStats& t : targets) {
    for (const auto& [ini, s] : t.sessions) {
      for (size_t i = 0; i < s.counters.size(); ++i) {
        if (!s.counters[i]) continue;
        // Label values go by position, in the order NewDesc was given: target, then ini. The
        // double is exact up to 2^53; 9007199254740993 goes out as 9007199254740992.
        stats::AddMetric(out, Log(), session_counters_[i], ValueType::kCounter,
                         static_cast<double>(*s.counters[i]), {t.name, ini});
      }
      for (const auto& [lunno, lun] : s.luns) {
        if (lun.active_commands) {
          stats::AddMetric(out, Log(), active_cmds_, ValueType::kCounter,
                           static_cast<double>(*lun.active_commands), {t.name, ini, lunno});
        }
        for (size_t i = 0; i < lun.hists.size(); ++i) {
          if (!lun.hists[i]) continue;
          // A file reading "1:5 10:3 100:2" with 77 on the next line gives cumulative buckets 5
          // (le 1), 8 (le 10) and 10 (+Inf), with sum 77.
          stats::AddHistogram(out, Log(), lun_hists_[i], *lun.hists[i], {t.name, ini, lunno});
        }
      }
    }
  }
  stats::AddMetric(out, Log(), skipped_desc_, ValueType::kCounter,
                   static_cast<double>(skipped_.Total()), {});
}

std::shared_ptr<Collector> NewCollector(const Options& options) {
  return std::make_shared<Collector>(options);
}

}  // namespace scst
