#include "pkg/scst/collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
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

// Each file the collector reads, relative to a session directory, and the family it feeds.
const std::vector<std::pair<std::string, std::string>>& FilesAndFamilies() {
  static const std::vector<std::pair<std::string, std::string>> all = {
      {"bidi_cmd_count", "iscsi_bidi_cmds_total"},
      {"read_cmd_count", "iscsi_read_cmds_total"},
      {"write_cmd_count", "iscsi_write_cmds_total"},
      {"none_cmd_count", "iscsi_none_cmds_total"},
      {"unknown_cmd_count", "iscsi_unknown_cmds_total"},
      {"read_io_count_kb", "iscsi_read_kbytes_total"},
      {"write_io_count_kb", "iscsi_write_kbytes_total"},
      {"bidi_io_count_kb", "iscsi_bidi_kbytes_total"},
      {"lun0/active_commands", "iscsi_active_cmds_total"},
      {"lun0/hist_none", "iscsi_none_latency_ms"},
      {"lun0/hist_unknown", "iscsi_unknown_latency_ms"},
      {"lun0/hist_read", "iscsi_read_latency_ms"},
      {"lun0/hist_write", "iscsi_write_latency_ms"},
  };
  return all;
}

constexpr char kSkipped[] = "orvane_target_monitor_kernel_stats_skipped_total";

// One unreadable file of each kind the collector reads (each file of a session and of its LUN,
// holding text the reader does not take, or gone as when the session logs out during the walk):
// only that file's series leaves the page; every other family stays, the skipped read is
// counted and its cause, naming the file, is logged.
TEST_F(CollectorTest, AnUnreadableFileLeavesOnlyItsOwnSeriesOut) {
  for (const auto& [file, family] : FilesAndFamilies()) {
    for (const bool gone : {false, true}) {
      SCOPED_TRACE(file + (gone ? " gone" : " garbage"));
      capture_->Clear();
      base::TempDir t;
      PutSession(t, "a", "ini", "lun0");
      const std::string rel = "targets/iscsi/a/sessions/ini/" + file;
      if (gone) {
        t.Remove(rel);
      } else {
        t.Put(rel, "1:2:3 x\n");
      }
      const std::string text = Scrape(nullptr, t.dir());
      for (const auto& [other_file, other] : FilesAndFamilies()) {
        if (other == family) {
          EXPECT_EQ(text.find(other), std::string::npos) << text;
        } else {
          EXPECT_NE(text.find("# TYPE " + other + " "), std::string::npos)
              << other << " missing in\n"
              << text;
        }
      }
      EXPECT_NE(text.find(std::string(kSkipped) + " 1\n"), std::string::npos) << text;
      EXPECT_EQ(capture_->LevelsOf(t.dir() + "/" + rel), std::vector<std::string>{"warning"})
          << capture_->Text();
      EXPECT_EQ(capture_->LevelsOf("level=error"), std::vector<std::string>{}) << capture_->Text();
    }
  }
}

// A directory that cannot be listed leaves out what lies below it, and only that: the targets
// and drivers after it, and the session's own counters beside a LUN list, stay.
TEST_F(CollectorTest, AnUnlistableDirectoryLeavesOnlyWhatIsBelowItOut) {
  base::TempDir t;
  PutSession(t, "a", "ini", "lun0");
  t.Put("targets/iscsi/a/sessions/ini/luns/garbage", "not a lun");  // "luns" is no LUN
  t.Put("targets/iscsi/a/sessions/ini/lunx_file", "");              // nor a file
  t.Mkdir("targets/iscsi/b");
  t.Put("targets/iscsi/b/sessions", "a file, not the directory");
  PutSession(t, "c", "ini", "lun0");
  t.Put("targets/iscsi/not_a_target", "");
  PutSession(t, "fc1", "ini", "lun7", "qla2x00t");

  const std::string text = Scrape(nullptr, t.dir());
  for (const char* target : {"a", "c", "fc1"}) {
    const std::string lun = target == std::string("fc1") ? "lun7" : "lun0";
    for (const std::string& want :
         {std::string("iscsi_read_cmds_total{ini=\"ini\",target=\"") + target + "\"} 2\n",
          std::string("iscsi_read_latency_ms_count{ini=\"ini\",lunno=\"") + lun + "\",target=\"" +
              target + "\"} 0\n"}) {
      EXPECT_NE(text.find(want), std::string::npos) << want << " missing in\n" << text;
    }
  }
  EXPECT_EQ(text.find("target=\"b\""), std::string::npos) << text;
  EXPECT_EQ(text.find("garbage"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(kSkipped) + " 1\n"), std::string::npos) << text;
  const std::string sessions = t.dir() + "/targets/iscsi/b/sessions";
  EXPECT_NE(capture_->Text().find("Failed to walk sessions " + sessions + ": open " + sessions),
            std::string::npos)
      << capture_->Text();
}

// A file that stays unreadable is counted at every scrape but logged once a minute at most, the
// line telling how many reads were left out since the last one.
TEST_F(CollectorTest, SkippedReadsAreLoggedAtMostOnceAMinute) {
  base::TempDir t;
  PutSession(t, "a", "ini", "lun0");
  t.Put("targets/iscsi/a/sessions/ini/lun0/hist_read", "x\n");
  base::FakeClock clock;
  base::metrics::Registry registry;
  ASSERT_EQ(registry.Register(NewCollector({.root = t.dir(), .clock = &clock, .log = &log_})),
            nullptr);
  auto lines = [&] { return capture_->LevelsOf("unreadable kernel statistics").size(); };
  EXPECT_NE(registry.Expose().find(std::string(kSkipped) + " 1\n"), std::string::npos);
  EXPECT_EQ(lines(), 1u) << capture_->Text();
  EXPECT_NE(capture_->Text().find("Left 1 unreadable"), std::string::npos) << capture_->Text();
  clock.Advance(std::chrono::seconds(59));
  registry.Expose();
  EXPECT_NE(registry.Expose().find(std::string(kSkipped) + " 3\n"), std::string::npos);
  EXPECT_EQ(lines(), 1u) << capture_->Text();
  clock.Advance(std::chrono::seconds(1));
  EXPECT_NE(registry.Expose().find(std::string(kSkipped) + " 4\n"), std::string::npos);
  EXPECT_EQ(lines(), 2u) << capture_->Text();
  EXPECT_NE(capture_->Text().find("Left 3 unreadable"), std::string::npos) << capture_->Text();
  // Once the file reads again, nothing more is logged and the count stays.
  t.Put("targets/iscsi/a/sessions/ini/lun0/hist_read", "1:0 10:0\n0\n");
  clock.Advance(std::chrono::minutes(5));
  EXPECT_NE(registry.Expose().find(std::string(kSkipped) + " 4\n"), std::string::npos);
  EXPECT_EQ(lines(), 2u) << capture_->Text();
}

TEST_F(CollectorTest, DescribesItsThirteenMetricsInTableOrderThenTheSkippedCount) {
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
                "iscsi_write_latency_ms", kSkipped}));
}

}  // namespace
}  // namespace scst
