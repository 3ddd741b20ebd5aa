/*
 * Checks the collector against a fake target tree in a temporary directory, by looking for text in
 * the exposed page and in the captured log. PutLun writes a healthy LUN, a test then damages or
 * adds to the tree, and Scrape reads it through a new collector and registry. Nothing carries over
 * between scrapes except the tree and the log, so the skipped count on a page is that of one
 * scrape.
 */
#include "pkg/tcm/collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "base/metrics/conformance_testing.h"
#include "base/test_files.h"

namespace tcm {
namespace {

// The order of the members matters: log_ is built from capture_, so capture_ has to be declared
// first.
class CollectorTest : public ::testing::Test {
 protected:
  // The new collector starts its skipped count at zero, which lets tests expect exactly 1 however
  // often they scrape. Its tree and clock stay null, so it uses the real file system, below the
  // temporary directory, and the system clock.
  std::string Scrape() {
    base::metrics::Registry registry;
    EXPECT_EQ(registry.Register(NewCollector({.root = tree_.dir(), .log = &log_})), nullptr);
    return registry.Expose();
  }

  // A LUN whose every file reads: the counters 1..10 in file order, a histogram of 37 ones.
  void PutLun(const std::string& fabric, const std::string& target, const std::string& lun) {
    const std::string dir =
        fabric + "/" + target + "/tpgt_1/lun/" + lun + "/statistics/scsi_tgt_port/";
    // Written out again rather than shared with the collector, so that a mix-up of its order shows
    // as a wrong value: each file holds its place in this list, from 1 for aborts to 10 for
    // write_errors.
    const char* counters[] = {"aborts",     "bidi_cmds",   "bidi_errors", "queue_cmds",
                              "read_bytes", "read_cmds",   "read_errors", "write_bytes",
                              "write_cmds", "write_errors"};
    for (int i = 0; i < 10; ++i) tree_.Put(dir + counters[i], std::to_string(i + 1) + "\n");
    std::string ones = "1";
    // Starts at 1 because the string already holds the first value; 36 more make 37.
    for (int i = 1; i < 37; ++i) ones += " 1";
    for (const char* h : {"read_hist", "write_hist", "sync_hist"}) {
      // The second line is the sum: 500 here comes back as the histogram's _sum.
      tree_.Put(dir + h, ones + "\n500\n");
    }
  }

  base::TempDir tree_;
  std::shared_ptr<base::LogCapture> capture_ = std::make_shared<base::LogCapture>();
  base::Logger log_{{.level = base::Level::kDebug, .output = capture_}};
};

// Every counter file holds a different number, so a value served under the wrong metric or status
// is caught, not just a missing one.
TEST_F(CollectorTest, ExposesEveryCounterAndHistogramOfALun) {
  PutLun("iscsi", "iqn.t1", "lun_0");
  const std::string text = Scrape();
  // Labels are in alphabetical order on the page, lunno before status before target, although the
  // descriptors name target first.
  const std::string l = "lunno=\"lun_0\",target=\"iqn.t1\"";
  // Entries of several lines also pin what stands next to what, such as HELP, TYPE and then the
  // samples. Buckets are cumulative: with 37 ones, le="1" has 1, le="9000" has 36 and le="+Inf"
  // has all 37, the same as _count.
  for (const std::string& want : std::vector<std::string>{
           "# HELP iscsi_aborts_total How many aborts happened.\n"
           "# TYPE iscsi_aborts_total counter\n"
           "iscsi_aborts_total{" +
               l + "} 1\n",
           "# HELP iscsi_bdir_cmds_total How many bidirectional commands done.\n"
           "# TYPE iscsi_bdir_cmds_total counter\n"
           "iscsi_bdir_cmds_total{lunno=\"lun_0\",status=\"fail\",target=\"iqn.t1\"} 3\n"
           "iscsi_bdir_cmds_total{lunno=\"lun_0\",status=\"ok\",target=\"iqn.t1\"} 2\n",
           "# HELP iscsi_queue_depth Count of requests in iscsi queue.\n"
           "# TYPE iscsi_queue_depth gauge\n"
           "iscsi_queue_depth{" +
               l + "} 4\n",
           "iscsi_read_bytes_total{" + l + "} 5\n",
           "iscsi_read_cmds_total{lunno=\"lun_0\",status=\"fail\",target=\"iqn.t1\"} 7\n",
           "iscsi_read_cmds_total{lunno=\"lun_0\",status=\"ok\",target=\"iqn.t1\"} 6\n",
           "iscsi_write_bytes_total{" + l + "} 8\n",
           "iscsi_write_cmds_total{lunno=\"lun_0\",status=\"fail\",target=\"iqn.t1\"} 10\n",
           "iscsi_write_cmds_total{lunno=\"lun_0\",status=\"ok\",target=\"iqn.t1\"} 9\n",
           "# HELP iscsi_sync_latency_ms sync request latencies in ms\n"
           "# TYPE iscsi_sync_latency_ms histogram\n"
           "iscsi_sync_latency_ms_bucket{" +
               l + ",le=\"1\"} 1\n",
           "iscsi_read_latency_ms_bucket{" + l +
               ",le=\"9000\"} 36\n"
               "iscsi_read_latency_ms_bucket{" +
               l +
               ",le=\"+Inf\"} 37\n"
               "iscsi_read_latency_ms_sum{" +
               l +
               "} 500\n"
               "iscsi_read_latency_ms_count{" +
               l + "} 37\n",
           "iscsi_write_latency_ms_count{" + l + "} 37\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << text;
  }
  // Only iscsi was put in the tree, so the other two fabrics are missing during this scrape.
  EXPECT_EQ(capture_->Text(), "") << "missing fabrics are skipped silently";
  // A scraper takes the page; the latency histograms keep the names dashboards know (README,
  // "Metrics").
  auto c = base::metrics::CheckConformance(
      text, {"iscsi_read_latency_ms", "iscsi_write_latency_ms", "iscsi_sync_latency_ms"});
  EXPECT_EQ(c.status, 0) << c.output;
}

// Spelled out here so that renaming the metric fails these tests.
constexpr char kSkipped[] = "orvane_target_monitor_kernel_stats_skipped_total";

// One unreadable file of each kind the collector reads (each counter and histogram of a LUN,
// holding text the reader does not take, or gone): only that file's series leaves the page, every
// other family stays (a status the other file feeds too keeps its other series), the skipped
// read is counted and its cause, naming the file, is logged.
TEST_F(CollectorTest, AnUnreadableFileLeavesOnlyItsOwnSeriesOut) {
  struct Case {
    std::string file, series;  // the series as its line begins on the page
  };
  const std::string l = "lunno=\"lun_0\",target=\"t\"";
  const std::string ok = "lunno=\"lun_0\",status=\"ok\",target=\"t\"";
  const std::string fail = "lunno=\"lun_0\",status=\"fail\",target=\"t\"";
  // One entry per file of a LUN, ten counters and three histograms. A histogram is recognized by
  // its _count line, which is absent when the whole histogram is.
  const Case cases[] = {
      {"aborts", "iscsi_aborts_total{" + l + "}"},
      {"bidi_cmds", "iscsi_bdir_cmds_total{" + ok + "}"},
      {"bidi_errors", "iscsi_bdir_cmds_total{" + fail + "}"},
      {"queue_cmds", "iscsi_queue_depth{" + l + "}"},
      {"read_bytes", "iscsi_read_bytes_total{" + l + "}"},
      {"read_cmds", "iscsi_read_cmds_total{" + ok + "}"},
      {"read_errors", "iscsi_read_cmds_total{" + fail + "}"},
      {"write_bytes", "iscsi_write_bytes_total{" + l + "}"},
      {"write_cmds", "iscsi_write_cmds_total{" + ok + "}"},
      {"write_errors", "iscsi_write_cmds_total{" + fail + "}"},
      {"read_hist", "iscsi_read_latency_ms_count{" + l + "}"},
      {"write_hist", "iscsi_write_latency_ms_count{" + l + "}"},
      {"sync_hist", "iscsi_sync_latency_ms_count{" + l + "}"},
  };
  for (const Case& c : cases) {
    // Each of the 13 files is tried both ways, which makes 26 scrapes.
    for (const bool gone : {false, true}) {
      SCOPED_TRACE(c.file + (gone ? " gone" : " garbage"));
      // The log and the tree outlive a round. Without clearing the one and rebuilding the other,
      // the previous round's warning and damaged file would spoil the checks below.
      capture_->Clear();
      tree_.Remove("iscsi");
      PutLun("iscsi", "t", "lun_0");
      const std::string rel = "iscsi/t/tpgt_1/lun/lun_0/statistics/scsi_tgt_port/" + c.file;
      if (gone) {
        tree_.Remove(rel);
      } else {
        // Neither a single number nor a row of numbers, so the same text fails the counter reader
        // and the histogram reader.
        tree_.Put(rel, "1 2 x\n");
      }
      const std::string text = Scrape();
      // Looks for all 13 series each time. With bidi_errors damaged, for example, the
      // status="fail" series must go while status="ok" of the same family stays.
      for (const Case& other : cases) {
        if (other.file == c.file) {
          EXPECT_EQ(text.find(other.series), std::string::npos) << text;
        } else {
          EXPECT_NE(text.find(other.series), std::string::npos) << other.series << " missing in\n"
                                                                << text;
        }
      }
      // The newline after the 1 keeps a count such as 10 or 13 from matching.
      EXPECT_NE(text.find(std::string(kSkipped) + " 1\n"), std::string::npos) << text;
      // The list holds a single element, so the full path of the file must be logged once, as a
      // warning.
      EXPECT_EQ(capture_->LevelsOf(tree_.dir() + "/" + rel), std::vector<std::string>{"warning"})
          << capture_->Text();
      // A file that cannot be read must not cause an error-level line anywhere in the scrape.
      EXPECT_EQ(capture_->LevelsOf("level=error"), std::vector<std::string>{}) << capture_->Text();
    }
  }
}

// A target whose LUN directory cannot be listed leaves only its own LUNs out: the targets after
// it and the next fabric stay.
TEST_F(CollectorTest, AnUnlistableTargetLeavesOnlyItselfOut) {
  // Target "a" has one good LUN beside entries that must be ignored, "b" is the one that fails,
  // and "c" and the qla2xxx target show that the walk goes on after it.
  PutLun("iscsi", "a", "lun_0");
  tree_.Put("iscsi/a/tpgt_1/lun/luns", "");    // not a directory
  PutLun("iscsi", "a", "lunx");                // no "lun_" prefix
  PutLun("iscsi", "discovery_auth", "lun_0");  // never a target
  // The target directory itself is listed, so the failure comes from opening its LUN directory.
  tree_.Mkdir("iscsi/b");                      // no tpgt_1/lun
  PutLun("iscsi", "c", "lun_0");
  PutLun("qla2xxx", "naa.1", "lun_3");

  const std::string text = Scrape();
  for (const char* target : {"a", "c"}) {
    EXPECT_NE(
        text.find("iscsi_aborts_total{lunno=\"lun_0\",target=\"" + std::string(target) + "\"} 1"),
        std::string::npos)
        << text;
  }
  EXPECT_NE(text.find("target=\"naa.1\""), std::string::npos) << "the next fabric still counts";
  // These names would turn up as label values if the collector had taken the entries for LUNs or
  // targets.
  for (const char* absent : {"lunx", "discovery_auth", "target=\"b\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
  }
  // Only "b" counts. The ignored entries and the missing tcm_fc directory add nothing.
  EXPECT_NE(text.find(std::string(kSkipped) + " 1\n"), std::string::npos) << text;
  const std::string luns = tree_.dir() + "/iscsi/b/tpgt_1/lun";
  const std::string logged = capture_->Text();
  // The message must carry both the collector's own words and the cause beneath them, the failed
  // open with its path.
  EXPECT_NE(logged.find("Failed to walk luns " + luns + ": open " + luns), std::string::npos)
      << logged;
}

// Describe needs no tree: it lists descriptors made in the constructor, so default options do and
// nothing is scraped. The comparison covers order as well as names, and an added metric has to be
// entered here too.
TEST_F(CollectorTest, DescribesItsTenMetricsInTableOrderThenTheSkippedCount) {
  std::vector<base::metrics::DescPtr> descs;
  NewCollector()->Describe(descs);
  std::vector<std::string> names;
  for (const auto& d : descs) names.push_back(d->fq_name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "iscsi_aborts_total", "iscsi_bdir_cmds_total", "iscsi_queue_depth",
                       "iscsi_read_bytes_total", "iscsi_read_cmds_total", "iscsi_write_bytes_total",
                       "iscsi_write_cmds_total", "iscsi_read_latency_ms", "iscsi_write_latency_ms",
                       "iscsi_sync_latency_ms", kSkipped}));
}

}  // namespace
}  // namespace tcm
