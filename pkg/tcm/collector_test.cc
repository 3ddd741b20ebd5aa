#include "pkg/tcm/collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log_capture.h"
#include "base/metrics/conformance_testing.h"
#include "base/test_files.h"

namespace tcm {
namespace {

class CollectorTest : public ::testing::Test {
 protected:
  std::string Scrape() {
    base::metrics::Registry registry;
    EXPECT_EQ(registry.Register(NewCollector({.root = tree_.dir(), .log = &log_})), nullptr);
    return registry.Expose();
  }

  // A LUN whose every file reads: the counters 1..10 in file order, a histogram of 37 ones.
  void PutLun(const std::string& fabric, const std::string& target, const std::string& lun) {
    const std::string dir =
        fabric + "/" + target + "/tpgt_1/lun/" + lun + "/statistics/scsi_tgt_port/";
    const char* counters[] = {"aborts",     "bidi_cmds",   "bidi_errors", "queue_cmds",
                              "read_bytes", "read_cmds",   "read_errors", "write_bytes",
                              "write_cmds", "write_errors"};
    for (int i = 0; i < 10; ++i) tree_.Put(dir + counters[i], std::to_string(i + 1) + "\n");
    std::string ones = "1";
    for (int i = 1; i < 37; ++i) ones += " 1";
    for (const char* h : {"read_hist", "write_hist", "sync_hist"}) {
      tree_.Put(dir + h, ones + "\n500\n");
    }
  }

  base::TempDir tree_;
  std::shared_ptr<base::LogCapture> capture_ = std::make_shared<base::LogCapture>();
  base::Logger log_{{.level = base::Level::kDebug, .output = capture_}};
};

TEST_F(CollectorTest, ExposesEveryCounterAndHistogramOfALun) {
  PutLun("iscsi", "iqn.t1", "lun_0");
  const std::string text = Scrape();
  const std::string l = "lunno=\"lun_0\",target=\"iqn.t1\"";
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
  EXPECT_EQ(capture_->Text(), "") << "missing fabrics are skipped silently";
  // A scraper takes the page; the latency histograms keep the names dashboards know (README,
  // "Metrics").
  auto c = base::metrics::CheckConformance(
      text, {"iscsi_read_latency_ms", "iscsi_write_latency_ms", "iscsi_sync_latency_ms"});
  EXPECT_EQ(c.status, 0) << c.output;
}

TEST_F(CollectorTest, ABadLunIsLeftOutAndAnUnlistableTargetEndsItsFabric) {
  PutLun("iscsi", "a", "lun_0");
  PutLun("iscsi", "a", "lun_1");
  tree_.Put("iscsi/a/tpgt_1/lun/lun_1/statistics/scsi_tgt_port/read_errors", "x");
  tree_.Put("iscsi/a/tpgt_1/lun/luns", "");    // not a directory
  PutLun("iscsi", "a", "lunx");                // no "lun_" prefix
  PutLun("iscsi", "discovery_auth", "lun_0");  // never a target
  tree_.Mkdir("iscsi/b");                      // no tpgt_1/lun
  PutLun("iscsi", "c", "lun_0");
  PutLun("qla2xxx", "naa.1", "lun_3");

  const std::string text = Scrape();
  EXPECT_NE(text.find("iscsi_aborts_total{lunno=\"lun_0\",target=\"a\"} 1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("target=\"naa.1\""), std::string::npos) << "the next fabric still counts";
  for (const char* absent : {"lun_1", "lunx", "discovery_auth", "target=\"c\""}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << " in\n" << text;
  }
  const std::string luns = tree_.dir() + "/iscsi/b/tpgt_1/lun";
  const std::string logged = capture_->Text();
  EXPECT_NE(logged.find("Failed to walk luns " + luns + ": open " + luns), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Failed to walk targets " + tree_.dir() + "/iscsi: open " + luns),
            std::string::npos)
      << logged;
}

TEST_F(CollectorTest, DescribesItsTenMetricsInTableOrder) {
  std::vector<base::metrics::DescPtr> descs;
  NewCollector()->Describe(descs);
  std::vector<std::string> names;
  for (const auto& d : descs) names.push_back(d->fq_name());
  EXPECT_EQ(names, (std::vector<std::string>{"iscsi_aborts_total", "iscsi_bdir_cmds_total",
                                             "iscsi_queue_depth", "iscsi_read_bytes_total",
                                             "iscsi_read_cmds_total", "iscsi_write_bytes_total",
                                             "iscsi_write_cmds_total", "iscsi_read_latency_ms",
                                             "iscsi_write_latency_ms", "iscsi_sync_latency_ms"}));
}

}  // namespace
}  // namespace tcm
