#include "pkg/scst/collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log_capture.h"
#include "base/metrics/conformance_testing.h"
#include "base/test_files.h"
#include "standin/scst/model.h"
#include "standin/scst/model_tree.h"

namespace scst {
namespace {

constexpr char kCounters[][20] = {"bidi_cmd_count",    "read_cmd_count",    "write_cmd_count",
                                  "none_cmd_count",    "unknown_cmd_count", "read_io_count_kb",
                                  "write_io_count_kb", "bidi_io_count_kb"};

class CollectorTest : public ::testing::Test {
 protected:
  std::string Scrape(base::FileTree* tree, const std::string& root) {
    base::metrics::Registry registry;
    EXPECT_EQ(registry.Register(NewCollector({.root = root, .tree = tree, .log = &log_})), nullptr);
    return registry.Expose();
  }

  // A session whose every file reads; counters 1..8 in file order.
  void PutSession(const base::TempDir& t, const std::string& target, const std::string& ini,
                  const std::string& lun, const std::string& driver = "iscsi") {
    const std::string s = "targets/" + driver + "/" + target + "/sessions/" + ini + "/";
    for (int i = 0; i < 8; ++i) t.Put(s + kCounters[i], std::to_string(i + 1) + "\n");
    t.Put(s + lun + "/active_commands", "0\n");
    for (const char* h : {"hist_none", "hist_unknown", "hist_read", "hist_write"}) {
      t.Put(s + lun + "/" + h, "1:0 10:0\n0\n");
    }
  }

  std::shared_ptr<base::LogCapture> capture_ = std::make_shared<base::LogCapture>();
  base::Logger log_{{.level = base::Level::kDebug, .output = capture_}};
};

// The emulated kernel, with a session made and its numbers set through its control operations.
TEST_F(CollectorTest, ExposesSessionCountersAndLunHistogramsOfTheEmulatedKernel) {
  standin::scst::Model model;
  standin::scst::ModelTree tree(model);
  const std::string t = "iqn.2020-01.io.orvane:t1";
  ASSERT_EQ(model.Write("targets/iscsi/mgmt", "add_target " + t, 0), 0);
  ASSERT_TRUE(
      model.AddSession({.target = t, .initiator = "iqn.1994-05.com.redhat:ini", .luns = {0}}));
  const std::string s = "targets/iscsi/" + t + "/sessions/iqn.1994-05.com.redhat:ini/";
  ASSERT_EQ(model.SetStats(s + "read_cmd_count", "12"), 0);
  ASSERT_EQ(model.SetStats(s + "write_io_count_kb", "9007199254740993"), 0);  // above 2^53
  ASSERT_EQ(model.SetStats(s + "lun0/active_commands", "3"), 0);
  ASSERT_EQ(model.SetStats(s + "lun0/hist_read", "1:5 10:3 100:2\n77"), 0);

  const std::string text = Scrape(&tree, "/sys/kernel/scst_tgt");
  const std::string labels = "ini=\"iqn.1994-05.com.redhat:ini\",target=\"" + t + "\"";
  const std::string lun_labels =
      "ini=\"iqn.1994-05.com.redhat:ini\",lunno=\"lun0\",target=\"" + t + "\"";
  for (const std::string& want : std::vector<std::string>{
           "# HELP iscsi_read_cmds_total How many commands for read done.\n"
           "# TYPE iscsi_read_cmds_total counter\n"
           "iscsi_read_cmds_total{" +
               labels + "} 12\n",
           "iscsi_write_kbytes_total{" + labels + "} 9.007199254740992e+15\n",
           "# TYPE iscsi_active_cmds_total counter\n"
           "iscsi_active_cmds_total{" +
               lun_labels + "} 3\n",
           // The emulator's default histogram text: its last bound is no bucket.
           "iscsi_none_latency_ms_bucket{" + lun_labels +
               ",le=\"1000\"} 0\n"
               "iscsi_none_latency_ms_bucket{" +
               lun_labels + ",le=\"+Inf\"} 0\n",
           "# HELP iscsi_read_latency_ms read request latencies in ms\n"
           "# TYPE iscsi_read_latency_ms histogram\n"
           "iscsi_read_latency_ms_bucket{" +
               lun_labels +
               ",le=\"1\"} 5\n"
               "iscsi_read_latency_ms_bucket{" +
               lun_labels +
               ",le=\"10\"} 8\n"
               "iscsi_read_latency_ms_bucket{" +
               lun_labels +
               ",le=\"+Inf\"} 10\n"
               "iscsi_read_latency_ms_sum{" +
               lun_labels +
               "} 77\n"
               "iscsi_read_latency_ms_count{" +
               lun_labels + "} 10\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("10000"), std::string::npos) << text;
  // A scraper takes the page; the latency histograms keep the names dashboards know (README,
  // "Metrics").
  auto c =
      base::metrics::CheckConformance(text, {"iscsi_none_latency_ms", "iscsi_unknown_latency_ms",
                                             "iscsi_read_latency_ms", "iscsi_write_latency_ms"});
  EXPECT_EQ(c.status, 0) << c.output;
  // No FC driver on this kernel: nothing for it, and nothing logged.
  EXPECT_EQ(capture_->Text(), "");
}

TEST_F(CollectorTest, AFailingTargetDropsItselfAndTheTargetsAfterIt) {
  base::TempDir t;
  PutSession(t, "a", "ini", "lun0");
  t.Put("targets/iscsi/a/sessions/ini/luns/garbage", "not a lun");  // "luns" is no LUN
  t.Put("targets/iscsi/a/sessions/ini/lunx_file", "");              // nor a file
  PutSession(t, "b", "ini", "lun0");
  t.Put("targets/iscsi/b/sessions/ini/lun0/hist_write", "1:0\n0\n0\n");
  PutSession(t, "c", "ini", "lun0");
  t.Put("targets/iscsi/not_a_target", "");
  PutSession(t, "fc1", "ini", "lun7", "qla2x00t");

  const std::string text = Scrape(nullptr, t.dir());
  EXPECT_NE(text.find("iscsi_read_cmds_total{ini=\"ini\",target=\"a\"} 2\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("target=\"fc1\""), std::string::npos) << "the next driver still counts";
  EXPECT_EQ(text.find("target=\"b\""), std::string::npos) << text;
  EXPECT_EQ(text.find("target=\"c\""), std::string::npos) << text;
  EXPECT_EQ(text.find("garbage"), std::string::npos) << text;

  const std::string drv = t.dir() + "/targets/iscsi";
  const std::string sessions = drv + "/b/sessions";
  EXPECT_NE(
      capture_->Text().find("Failed to walk targets " + drv + ": Failed to walk sessions " +
                            sessions + ": Failed to walk sessions " + sessions +
                            "/ini: Failed to read I_T_L histograms " + sessions + "/ini/lun0"),
      std::string::npos)
      << capture_->Text();
}

TEST_F(CollectorTest, AnUnreadableSessionCounterOrMissingSessionsDirectoryDropsTheTarget) {
  for (const std::string breakage : {"counter", "sessions"}) {
    SCOPED_TRACE(breakage);
    capture_->Clear();
    base::TempDir t;
    PutSession(t, "a", "ini", "lun0");
    if (breakage == "counter") {
      t.Remove("targets/iscsi/a/sessions/ini/bidi_io_count_kb");
    } else {
      t.Remove("targets/iscsi/a/sessions");
    }
    EXPECT_EQ(Scrape(nullptr, t.dir()).find("target=\"a\""), std::string::npos);
    const std::string want =
        breakage == "counter"
            ? "Failed to read session stats " + t.dir() + "/targets/iscsi/a/sessions/ini"
            : "Failed to walk sessions " + t.dir() + "/targets/iscsi/a/sessions: open ";
    EXPECT_NE(capture_->Text().find(want), std::string::npos) << capture_->Text();
  }
}

TEST_F(CollectorTest, DescribesItsThirteenMetricsInTableOrder) {
  std::vector<base::metrics::DescPtr> descs;
  NewCollector()->Describe(descs);
  std::vector<std::string> names;
  for (const auto& d : descs) names.push_back(d->fq_name());
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "iscsi_bidi_cmds_total", "iscsi_read_cmds_total", "iscsi_write_cmds_total",
                "iscsi_none_cmds_total", "iscsi_unknown_cmds_total", "iscsi_read_kbytes_total",
                "iscsi_write_kbytes_total", "iscsi_bidi_kbytes_total", "iscsi_active_cmds_total",
                "iscsi_none_latency_ms", "iscsi_unknown_latency_ms", "iscsi_read_latency_ms",
                "iscsi_write_latency_ms"}));
}

}  // namespace
}  // namespace scst
