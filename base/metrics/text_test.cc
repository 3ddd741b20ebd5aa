/*
 * Checks the text page that a registry produces against a literal expected page, against the text
 * of the gathered families and against the Python Prometheus parser. SmallRegistry fills a
 * registry with counters, gauges and histograms whose labels, help and values are awkward to
 * print, and kGolden is the page it has to give, so the two must be changed together. ConstSeries
 * supplies series as constant metrics, which act as the reference for pages made from vectors.
 * Further tests pin down number formatting, the absence of empty families and the exact printing
 * of large counts.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "base/metrics/metrics.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reports kernel-style numbers read at scrape time, the way the statistics collectors do.
class LatencyCollector : public Collector {
 public:
  // Label values are later given by position in the order declared here, while the page prints
  // labels sorted by name, so target comes first in the calls but after lunno in the expected
  // text.
  LatencyCollector()
      : hist_(
            NewDesc("iscsi_read_latency_ms", "read request latencies in ms", {"target", "lunno"})),
        cmds_(NewDesc("iscsi_read_cmds_total", "How many commands for read done.",
                      {"target", "status", "lunno"})) {}

  void Describe(std::vector<DescPtr>& descs) const override {
    descs.push_back(hist_);
    descs.push_back(cmds_);
  }
  void Collect(std::vector<Metric>& metrics) const override {
    // The values follow the declared order target, status, lunno. The ok series is pushed before
    // the fail one although the page lists fail first, so the expected text relies on sorting and
    // not on collection order.
    metrics.push_back(MustNewConstMetric(cmds_, ValueType::kCounter, 7, {"iqn.x", "ok", "lun_0"}));
    metrics.push_back(
        MustNewConstMetric(cmds_, ValueType::kCounter, 1, {"iqn.x", "fail", "lun_0"}));
    // Bucket counts are cumulative: 5 samples up to 1 and 8 up to 10, out of 10 in total. The page
    // closes with a +Inf bucket of 10 taken from the total, so 2 samples lie above 10.
    metrics.push_back(
        MustNewConstHistogram(hist_, 10, 1234, {{1, 5}, {10, 8}}, {"iqn.x", "lun_0"}));
    // A bound list that already ends in +Inf gets no second +Inf bucket.
    metrics.push_back(MustNewConstHistogram(
        hist_, 3, 0.5, {{1, 2}, {std::numeric_limits<double>::infinity(), 3}}, {"iqn.a", "lun_1"}));
  }

 private:
  DescPtr hist_;
  DescPtr cmds_;
};

// A small registry with every kind and the characters that need escaping.
std::unique_ptr<Registry> SmallRegistry() {
  auto r = std::make_unique<Registry>();
  auto requests =
      std::make_shared<CounterVec>(Opts{.Namespace = "orvane_target_manager",
                                        .Name = "requests_in",
                                        .Help = "Number of incoming requests"},
                                   std::vector<std::string>{"type", "node_id", "result"});
  // The page has to escape both the backslash and the newline here; a raw newline would split the
  // HELP line in two.
  auto active = std::make_shared<Gauge>(Opts{.Namespace = "orvane_target_manager",
                                             .Name = "is_active",
                                             .Help = "back\\slash and\nnew line"});
  // With neither namespace nor subsystem the family name is just odd_values. The empty help still
  // gets a HELP line.
  auto odd = std::make_shared<GaugeVec>(Opts{.Name = "odd_values", .Help = ""},
                                        std::vector<std::string>{"kind"});
  auto latency = std::make_shared<Histogram>(HistogramOpts{
      .Subsystem = "rest", .Name = "latency_seconds", .Help = "h", .Buckets = {0.1, 1, 10}});
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns one. Registration order is not page order: the page sorts the families by name.
  EXPECT_EQ(r->Register(requests), nullptr);
  EXPECT_EQ(r->Register(active), nullptr);
  EXPECT_EQ(r->Register(odd), nullptr);
  EXPECT_EQ(r->Register(latency), nullptr);
  EXPECT_EQ(r->Register(std::make_shared<LatencyCollector>()), nullptr);

  requests->WithLabelValues({"PR read", "0123456789abcdef", "ok"})->Add(2);
  requests->WithLabelValues({"GetVolume", "n/a", "failed"})->Inc();
  requests->WithLabelValues({"PR lock", "q\"b\\s\nn", "ok"})->Inc();
  active->Set(1);
  odd->WithLabelValues({"million"})->Set(1e6);
  odd->WithLabelValues({"nan"})->Set(std::nan(""));
  odd->WithLabelValues({"neg_inf"})->Set(-std::numeric_limits<double>::infinity());
  odd->WithLabelValues({"quarter"})->Set(-0.25);
  // A bound includes its own value, so 0.05 and 0.1 both count for le="0.1". The cumulative counts
  // become 2, 3 (with 0.5), 4 (with 5) and 5 for +Inf (with 50), and the sum is 55.65.
  for (double v : {0.05, 0.1, 0.5, 5.0, 50.0}) latency->Observe(v);
  return r;
}

// Families are sorted by name and series by their label pairs, with le after the sorted labels of
// a bucket. The comparison is byte for byte, so the space that ends the HELP line of odd_values
// matters and must survive editing.
constexpr char kGolden[] = R"(# HELP iscsi_read_cmds_total How many commands for read done.
# TYPE iscsi_read_cmds_total counter
iscsi_read_cmds_total{lunno="lun_0",status="fail",target="iqn.x"} 1
iscsi_read_cmds_total{lunno="lun_0",status="ok",target="iqn.x"} 7
# HELP iscsi_read_latency_ms read request latencies in ms
# TYPE iscsi_read_latency_ms histogram
iscsi_read_latency_ms_bucket{lunno="lun_0",target="iqn.x",le="1"} 5
iscsi_read_latency_ms_bucket{lunno="lun_0",target="iqn.x",le="10"} 8
iscsi_read_latency_ms_bucket{lunno="lun_0",target="iqn.x",le="+Inf"} 10
iscsi_read_latency_ms_sum{lunno="lun_0",target="iqn.x"} 1234
iscsi_read_latency_ms_count{lunno="lun_0",target="iqn.x"} 10
iscsi_read_latency_ms_bucket{lunno="lun_1",target="iqn.a",le="1"} 2
iscsi_read_latency_ms_bucket{lunno="lun_1",target="iqn.a",le="+Inf"} 3
iscsi_read_latency_ms_sum{lunno="lun_1",target="iqn.a"} 0.5
iscsi_read_latency_ms_count{lunno="lun_1",target="iqn.a"} 3
# HELP odd_values 
# TYPE odd_values gauge
odd_values{kind="million"} 1e+06
odd_values{kind="nan"} NaN
odd_values{kind="neg_inf"} -Inf
odd_values{kind="quarter"} -0.25
# HELP orvane_target_manager_is_active back\\slash and\nnew line
# TYPE orvane_target_manager_is_active gauge
orvane_target_manager_is_active 1
# HELP orvane_target_manager_requests_in Number of incoming requests
# TYPE orvane_target_manager_requests_in counter
orvane_target_manager_requests_in{node_id="0123456789abcdef",result="ok",type="PR read"} 2
orvane_target_manager_requests_in{node_id="n/a",result="failed",type="GetVolume"} 1
orvane_target_manager_requests_in{node_id="q\"b\\s\nn",result="ok",type="PR lock"} 1
# HELP rest_latency_seconds h
# TYPE rest_latency_seconds histogram
rest_latency_seconds_bucket{le="0.1"} 2
rest_latency_seconds_bucket{le="1"} 3
rest_latency_seconds_bucket{le="10"} 4
rest_latency_seconds_bucket{le="+Inf"} 5
rest_latency_seconds_sum 55.65
rest_latency_seconds_count 5
)";

TEST(TextFormat, GoldenExposition) {
  auto r = SmallRegistry();
  std::string text;
  EXPECT_EQ(r->WriteText(text), nullptr);
  EXPECT_EQ(text, kGolden);
  EXPECT_EQ(r->Expose(), kGolden);
  EXPECT_STREQ(kContentType, "text/plain; version=0.0.4; charset=utf-8");
}

// The same series as constant metrics, whose label values are kept as given: the reference page
// of the vectors below.
class ConstSeries : public Collector {
 public:
  // One series: its label values in the order the description declares the names, and a number
  // that is the metric's value or, for a histogram, its single observation.
  struct One {
    std::vector<std::string> lvs;
    double value;
  };
  ConstSeries(DescPtr gauge, DescPtr counter, DescPtr hist)
      : gauge_(gauge), counter_(counter), hist_(hist) {}
  void Describe(std::vector<DescPtr>& descs) const override {
    descs.insert(descs.end(), {gauge_, counter_, hist_});
  }
  void Collect(std::vector<Metric>& metrics) const override {
    for (const auto& g : gauges) {
      metrics.push_back(MustNewConstMetric(gauge_, ValueType::kGauge, g.value, g.lvs));
    }
    for (const auto& c : counters) {
      metrics.push_back(MustNewConstMetric(counter_, ValueType::kCounter, c.value, c.lvs));
    }
    for (const auto& h : hists) {
      // Each entry stands for one observation, turned into cumulative buckets at 1 and 10. A value
      // of 0.5 gives 1 and 1, a value of 5 gives 0 and 1, and a value of 20 gives 0 and 0 and
      // shows up just in the count and +Inf. The bounds have to match those of the histogram
      // vector compared with this.
      const uint64_t le1 = h.value <= 1 ? 1 : 0, le10 = h.value <= 10 ? 1 : 0;
      metrics.push_back(MustNewConstHistogram(hist_, 1, h.value, {{1, le1}, {10, le10}}, h.lvs));
    }
  }
  // Filled in directly by the tests before the page is written, since Collect reads them at that
  // time.
  std::vector<One> gauges, counters, hists;

 private:
  DescPtr gauge_, counter_, hist_;
};

// The page is written from a compact form of the gathered series: it must be the text of what
// Gather returns, whatever the label values (prefixes of each other, characters below the quote,
// empty, longer than a one-byte length) sorted by them, the duplicates left out and the error
// alike.
TEST(TextFormat, PageIsTheTextOfTheGatheredFamilies) {
  auto r = SmallRegistry();
  const DescPtr g = NewDesc("sorted", "s", {"a", "b"});
  ConstSeries series(g, NewDesc("sorted_total", "c", {"a", "b"}), NewDesc("h", "h", {"a", "b"}));
  // The space, '!' and '"' sort below the comma, and "a" is a prefix of several others, so an
  // order taken from joined or quoted text could differ from the order of the plain values. The
  // two long values differ only in the last byte.
  const std::vector<std::string> as = {
      "a b", "a", "", "a,b", "a\"", std::string(300, 'x'), "a!", std::string(300, 'x') + "y"};
  for (const std::string& a : as) {
    // Values compare as strings, not as numbers: the empty one comes first, then "10", then "2".
    for (const char* b : {"2", "10", ""}) series.gauges.push_back({{a, b}, 1});
  }
  series.gauges.push_back({{"a", "2"}, 3});  // a duplicate: left out, reported
  series.counters = {{{"z", ""}, 1}, {{"", "z"}, 2}};
  series.hists = {{{"b", "a"}, 0.5}, {{"a", "b"}, 20}};
  // This copies the series as they stand, so additions to the local object after this point would
  // not reach the registered one.
  auto shared = std::make_shared<ConstSeries>(series);
  ASSERT_EQ(r->Register(shared), nullptr);
  // Gather hands back the families together with an error: the duplicate does not cost the rest of
  // the page.
  auto [families, gather_err] = r->Gather();
  for (const MetricFamily& f : families) {
    // Sorted by the pairs, name then value, each series once.
    auto pairs = [](const Series& s) {
      std::vector<std::pair<std::string, std::string>> p;
      for (const auto& l : s.labels) p.emplace_back(l.name, l.value);
      return p;
    };
    for (size_t i = 1; i < f.series.size(); i++) {
      // The strict comparison checks two things at once, since a repeated series would make
      // neighbours equal and fail just like a wrong order.
      EXPECT_LT(pairs(f.series[i - 1]), pairs(f.series[i])) << f.name << " " << i;
    }
  }
  std::string want;
  WriteTextFormat(want, families);
  std::string page;
  // The page is filled although an error is returned, so the text is compared first and the two
  // errors afterwards by their message.
  Error err = r->WriteText(page);
  EXPECT_EQ(page, want);
  ASSERT_NE(err, nullptr);
  ASSERT_NE(gather_err, nullptr);
  EXPECT_EQ(err->Text(), gather_err->Text());
}

// Vectors keep their children's label values packed; the page must not show it: the same series
// and values as constant metrics give the same text, byte for byte, whatever the label values (ones
// that join alike, empty, long, escaped, a NUL), with deleted children left out.
TEST(TextFormat, VectorPageIsTheSameAsOfConstantMetrics) {
  const Opts gauge_opts{.Namespace = "orvane_target_manager", .Name = "path_state", .Help = "g"};
  const Opts counter_opts{.Name = "requests_total", .Help = "c"};
  const HistogramOpts hist_opts{.Name = "latency_seconds", .Help = "h", .Buckets = {1, 10}};
  const std::vector<std::string> names = {"volume_id", "node_id"};
  auto gauge = std::make_shared<GaugeVec>(gauge_opts, names);
  auto counter = std::make_shared<CounterVec>(counter_opts, std::vector<std::string>{"node_id"});
  auto hist = std::make_shared<HistogramVec>(hist_opts, names);
  // Names, help and label names must repeat those of the vectors exactly, with the full family
  // name already joined, or the pages would differ for reasons unrelated to label values.
  auto reference = std::make_shared<ConstSeries>(
      NewDesc("orvane_target_manager_path_state", "g", names),
      NewDesc("requests_total", "c", {"node_id"}), NewDesc("latency_seconds", "h", names));

  // Four of these pairs join to "abc" and must stay separate children. The explicit lengths keep
  // the NUL bytes, which a plain literal would cut the string at. The last value has the bytes of
  // a four-byte little-endian length of 1, to show that a value resembling a size prefix is not
  // taken for one.
  const std::vector<std::vector<std::string>> lvs = {
      {"v1", "00000000000000a1"},  {"v10", "00000000000000a1"}, {"v1", "00000000000000a2"},
      {"a", "bc"},                 {"ab", "c"},                 {"", "abc"},
      {"abc", ""},                 {"", ""},                    {"q\"b\\s\nn", "\xe2\x82\xac"},
      {std::string(300, 'x'), "n"}, {std::string("nul\0in", 6), "n"},
      {std::string("\x01\x00\x00\x00", 4), "z"},
  };
  for (size_t i = 0; i < lvs.size(); i++) {
    // Multiples of 1.5 are exact in binary, so the values can be compared with ==. They run from
    // -3 to 13.5 and so reach all the buckets: 0 is within 1, 9 is within 10, and 10.5 is above
    // both bounds.
    const double v = static_cast<double>(i) * 1.5 - 3;
    gauge->WithLabelValues(lvs[i])->Set(v);
    reference->gauges.push_back({lvs[i], v});
    // The slash keeps the joined values distinct, for example "a/bc" and "ab/c". Equal ones would
    // add up in one counter child but be duplicates in the reference.
    const std::string joined = lvs[i][0] + "/" + lvs[i][1];
    counter->WithLabelValues({joined})->Add(static_cast<double>(i));
    reference->counters.push_back({{joined}, static_cast<double>(i)});
    hist->WithLabelValues(lvs[i])->Observe(v);
    reference->hists.push_back({lvs[i], v});
  }
  gauge->WithLabelValues({"gone", "00000000000000a1"})->Set(9);
  EXPECT_TRUE(gauge->DeleteLabelValues({"gone", "00000000000000a1"}));
  // Asking again for the same values must find the child set above, also after another child has
  // been deleted.
  for (size_t i = 0; i < lvs.size(); i++) {
    EXPECT_EQ(gauge->WithLabelValues(lvs[i])->Value(), static_cast<double>(i) * 1.5 - 3) << i;
  }

  // Separate registries keep the two kinds of collector apart, as both describe the same family
  // names.
  Registry vectors, constants;
  ASSERT_EQ(vectors.Register(gauge), nullptr);
  ASSERT_EQ(vectors.Register(counter), nullptr);
  ASSERT_EQ(vectors.Register(hist), nullptr);
  ASSERT_EQ(constants.Register(reference), nullptr);
  std::string page, want;
  ASSERT_EQ(vectors.WriteText(page), nullptr);
  ASSERT_EQ(constants.WriteText(want), nullptr);
  EXPECT_EQ(page, want);
  // A fixed line guards against both pages being wrong in the same way: {"abc", ""} is at index 6,
  // and 6 * 1.5 - 3 = 6.
  EXPECT_THAT(page, HasSubstr("orvane_target_manager_path_state{node_id=\"\",volume_id=\"abc\"} 6\n"));
  EXPECT_THAT(page, Not(HasSubstr("gone")));
}

// Runs the Debian Prometheus client's text parser on the exposition (on its standard input) and
// returns one line per sample: name, labels as sorted JSON, value; or the parser's complaint.
struct ParseResult {
  // The exit code of the parser, or -1 when it did not exit normally.
  int status = -1;
  std::string output;
};

// Passes the text through a temporary file that the shell redirects to the parser, because popen
// opens a pipe in one direction and that one is needed for the output.
ParseResult ParseWithPrometheusClient(const std::string& text) {
  char path[] = "/tmp/metrics_text_XXXXXX";
  // mkstemp replaces the XXXXXX in place, so path names the real file from here on.
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The shell sees this script inside double quotes, so it must not contain a double quote, a
  // dollar sign, a backtick or a backslash; hence the single quotes in the Python code.
  const std::string script =
      "import sys, json\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(sys.stdin.read()):\n"
      "    print('family', f.name, f.type, json.dumps(f.documentation))\n"
      "    for s in f.samples:\n"
      "        print(s.name, json.dumps(s.labels, sort_keys=True), repr(s.value))\n";
  // Standard error is merged into the output so that a Python traceback ends up in the failure
  // message.
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\" < " + path + " 2>&1";
  ParseResult res;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) res.output.append(buf, n);
  // pclose waits for the command and returns a wait status, not an exit code. The file is removed
  // after that, when nothing reads it any more.
  int st = pclose(p);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  unlink(path);
  return res;
}

TEST(TextFormat, AcceptedByPrometheusParser) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  // The literal page is enough here, because GoldenExposition ties it to what the registry writes.
  ParseResult res = ParseWithPrometheusClient(kGolden);
  ASSERT_EQ(res.status, 0) << res.output;
  // Label values and help come back unescaped, values as written (this parser names counter
  // samples with "_total").
  const char* expected[] = {
      "family iscsi_read_cmds counter \"How many commands for read done.\"",
      R"(iscsi_read_cmds_total {"lunno": "lun_0", "status": "ok", "target": "iqn.x"} 7.0)",
      "family iscsi_read_latency_ms histogram \"read request latencies in ms\"",
      R"(iscsi_read_latency_ms_bucket {"le": "10", "lunno": "lun_0", "target": "iqn.x"} 8.0)",
      R"(iscsi_read_latency_ms_bucket {"le": "+Inf", "lunno": "lun_1", "target": "iqn.a"} 3.0)",
      R"(iscsi_read_latency_ms_sum {"lunno": "lun_0", "target": "iqn.x"} 1234.0)",
      R"(odd_values {"kind": "million"} 1000000.0)",
      R"(odd_values {"kind": "nan"} nan)",
      R"(odd_values {"kind": "neg_inf"} -inf)",
      R"(family orvane_target_manager_is_active gauge "back\\slash and\nnew line")",
      R"(orvane_target_manager_requests_in_total {"node_id": "q\"b\\s\nn", "result": "ok", "type": "PR lock"} 1.0)",
      R"(rest_latency_seconds_bucket {"le": "0.1"} 2.0)",
      R"(rest_latency_seconds_sum {} 55.65)",
      R"(rest_latency_seconds_count {} 5.0)",
  };
  for (const char* line : expected) {
    // The added newline anchors the end of the line, so that an expected 5.0 does not match a
    // longer number.
    EXPECT_THAT(res.output, HasSubstr(std::string(line) + "\n")) << res.output;
  }
  // 25 samples and 6 families: nothing lost or merged.
  size_t lines = 0;
  // JSON output keeps the newlines in help and labels escaped, so each sample and family takes
  // exactly one line.
  for (char c : res.output) lines += c == '\n';
  EXPECT_EQ(lines, 25u + 6u) << res.output;
}

TEST(TextFormat, ParserRejectsBrokenTextSoTheCheckMeansSomething) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  // The closing quote of the label value is missing, so the parser must raise and Python exit with
  // a nonzero code.
  ParseResult res = ParseWithPrometheusClient("# TYPE x counter\nx{a=\"unterminated} 1\n");
  EXPECT_NE(res.status, 0) << res.output;
}

TEST(TextFormat, FormatValueIsShortestRoundTrip) {
  struct Case {
    double v;
    const char* text;
  };
  // Plain digits are expected up to 123456 and down to 0.0001, the exponent form from 1e6 upwards
  // and at 1e-5. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal is
  // already rounded to ...992 before it is formatted.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {-0.5, "-0.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {55.65, "55.65"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.v), c.text) << c.text;
    // NaN is unequal to itself and infinities are covered by their text. For -0 this comparison
    // ignores the sign, so the text check above is the one that catches it.
    if (!std::isnan(c.v) && !std::isinf(c.v)) {
      EXPECT_EQ(std::strtod(FormatValue(c.v).c_str(), nullptr), c.v) << c.text;
    }
  }
}

TEST(TextFormat, EmptyFamiliesAndVectorsWithoutChildrenAreLeftOut) {
  Registry r;
  auto unused = std::make_shared<CounterVec>(Opts{.Name = "unused_total", .Help = "h"},
                                             std::vector<std::string>{"a"});
  ASSERT_EQ(r.Register(unused), nullptr);
  EXPECT_EQ(r.Expose(), "");
  std::string out;
  // The second way to an empty family: one with a name and type but no series, written without a
  // registry.
  WriteTextFormat(out, {MetricFamily{.name = "x", .help = "h", .type = MetricType::kGauge}});
  EXPECT_EQ(out, "");
}

TEST(TextFormat, LargeCountsAreExactIntegers) {
  Registry r;
  auto d = NewDesc("big", "h", {});
  struct Big : Collector {
    DescPtr d;
    void Describe(std::vector<DescPtr>& descs) const override { descs.push_back(d); }
    void Collect(std::vector<Metric>& metrics) const override {
      metrics.push_back(
          MustNewConstHistogram(d, 18446744073709551615ull, 1, {{1, 9007199254740993ull}}));
    }
  };
  auto c = std::make_shared<Big>();
  // The description must be in place before Describe or Collect runs, as both hand it out.
  c->d = d;
  ASSERT_EQ(r.Register(c), nullptr);
  std::string text = r.Expose();
  EXPECT_THAT(text, HasSubstr("big_bucket{le=\"1\"} 9007199254740993\n"));
  EXPECT_THAT(text, HasSubstr("big_count 18446744073709551615\n"));
  // The sum and the bound are both 1, so an exponent could come from nothing but a count.
  EXPECT_THAT(text, Not(HasSubstr("e+")));
}

}  // namespace
}  // namespace base::metrics
