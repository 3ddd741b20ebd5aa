/*
 * Exercises a registry from outside: tests register collectors, then compare the exposed page or
 * the gathered families and their error with what is expected. Ordinary counters, gauges and
 * histograms cover what registration accepts and refuses. A scripted collector covers gathering:
 * it describes nothing, so registration has nothing to check and its faulty metrics first meet a
 * check when they are collected. Tests work on a local registry, except where one borrows the
 * process-wide registry and takes its gauge out again.
 */
#include <limits>

#include "base/metrics/metrics.h"
#include "base/process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The name goes into Opts.Name whole, so a namespaced metric is passed already joined: "ns_c" here
// equals Namespace "ns" with Name "c".
std::shared_ptr<Collector> CounterNamed(const std::string& name, const std::string& help = "h",
                                        std::vector<std::string> labels = {},
                                        Labels const_labels = {}) {
  return std::make_shared<CounterVec>(
      Opts{.Name = name, .Help = help, .ConstLabels = std::move(const_labels)}, std::move(labels));
}

// Reports whatever metrics a test hands it; describes nothing (unchecked) unless told to.
class ScriptedCollector : public Collector {
 public:
  // Left empty, this gives Register an empty id set, so the collector lands in the unchecked list,
  // where it is found by pointer.
  std::vector<DescPtr> descs;
  std::vector<Metric> metrics;
  void Describe(std::vector<DescPtr>& out) const override {
    out.insert(out.end(), descs.begin(), descs.end());
  }
  // Hands out copies, because gathering moves the label values and buckets out of each metric it
  // is given. The script thus stays whole for a second gathering.
  void Collect(std::vector<Metric>& out) const override {
    out.insert(out.end(), metrics.begin(), metrics.end());
  }
};

// Register looks up the whole set of descriptor ids before it returns its plain duplicate error,
// so an equal collector yields AlreadyRegisteredError with both collectors in it.
TEST(Registry, DuplicateRegistrationIsRefusedAndChangesNothing) {
  Registry r;
  auto first = std::make_shared<CounterVec>(Opts{.Namespace = "ns", .Name = "c", .Help = "h"},
                                            std::vector<std::string>{"node_id"});
  ASSERT_EQ(r.Register(first), nullptr);
  first->WithLabelValues({"a"})->Inc();

  // The same object, and a new one with the same name, help and labels.
  for (auto again : {std::shared_ptr<Collector>(first), CounterNamed("ns_c", "h", {"node_id"})}) {
    Error err = r.Register(again);
    auto already = As<AlreadyRegisteredError>(err);
    ASSERT_NE(already, nullptr) << ErrText(err);
    // In both rounds the collector handed back is the one registered first, so a caller can go on
    // with it in place of the new one.
    EXPECT_EQ(already->existing_collector, first);
    EXPECT_EQ(already->new_collector, again);
  }
  // The count of 1 shows that the first collector, with its state, is still the one being served.
  EXPECT_EQ(r.Expose(), "# HELP ns_c h\n# TYPE ns_c counter\nns_c{node_id=\"a\"} 1\n");
}

TEST(Registry, ConflictingDescriptionsAreRefused) {
  struct Case {
    const char* what;
    std::shared_ptr<Collector> c;
    const char* text;
  };
  // These three constructors succeed; the fault is kept in the description and comes out when
  // Register looks at its err().
  auto histogram_with_le = std::make_shared<HistogramVec>(HistogramOpts{.Name = "lat", .Help = "h"},
                                                          std::vector<std::string>{"le"});
  // Equal neighbours are enough to be refused: the bounds have to increase strictly.
  auto unsorted_buckets =
      std::make_shared<Histogram>(HistogramOpts{.Name = "lat2", .Help = "h", .Buckets = {1, 1}});
  auto nan_bucket = std::make_shared<Histogram>(
      HistogramOpts{.Name = "lat3", .Help = "h", .Buckets = {std::nan("")}});
  auto two = std::make_shared<ScriptedCollector>();
  // "fresh" passes its checks before "taken" is found to exist. The pair of ids matches no
  // registered set, so the answer is the plain duplicate error and neither name may be stored.
  two->descs = {NewDesc("fresh", "h", {}), NewDesc("taken", "h", {"a"})};
  const Case cases[] = {
      {"other help", CounterNamed("taken", "other", {"a"}), "different help"},
      {"other labels", CounterNamed("taken", "h", {"b"}), "different label names"},
      {"label made constant", CounterNamed("taken", "h", {}, {{"a", "x"}}),
       "different label names"},
      {"one of two taken", two, "already exists"},
      {"bad name", CounterNamed("1abc"), "is not a valid metric name"},
      {"empty name", CounterNamed(""), "is not a valid metric name"},
      {"reserved label", CounterNamed("ok1", "h", {"__x"}), "is not a valid label name"},
      {"bad label", CounterNamed("ok2", "h", {"a-b"}), "is not a valid label name"},
      {"label twice", CounterNamed("ok3", "h", {"a"}, {{"a", "v"}}), "duplicate label names"},
      {"constant not UTF-8", CounterNamed("ok4", "h", {}, {{"a", "\xff"}}), "not valid UTF-8"},
      {"le in histogram", histogram_with_le, "\"le\" is not allowed"},
      {"buckets not increasing", unsorted_buckets, "increasing order"},
      {"NaN bucket", nan_bucket, "increasing order"},
  };
  Registry r;
  ASSERT_EQ(r.Register(CounterNamed("taken", "h", {"a"})), nullptr);
  const std::string before = r.Expose();
  for (const auto& c : cases) {
    Error err = r.Register(c.c);
    ASSERT_NE(err, nullptr) << c.what;
    // AlreadyRegisteredError is kept for a collector whose full id set is registered, which holds
    // for none of these cases.
    EXPECT_EQ(As<AlreadyRegisteredError>(err), nullptr) << c.what;
    EXPECT_THAT(ErrText(err), HasSubstr(c.text)) << c.what;
  }
  // Nothing of the refused collectors got in: "fresh" can still be registered alone.
  EXPECT_EQ(r.Register(CounterNamed("fresh")), nullptr);
  // The refused "ok3" had "a" as a constant label; that it now registers with "a" as a variable
  // label shows that no label set was remembered for the name.
  EXPECT_EQ(r.Register(CounterNamed("ok3", "h", {"a"})), nullptr);
}

// The two descriptions agree in label names and help but have different ids, so both register.
// Gathering puts their rows into one family under one header, sorted by the value of "z".
TEST(Registry, SameNameWithOtherConstantLabelValuesSharesOneFamily) {
  Registry r;
  auto a = std::make_shared<Counter>(Opts{.Name = "c", .Help = "h", .ConstLabels = {{"z", "1"}}});
  auto b = std::make_shared<Counter>(Opts{.Name = "c", .Help = "h", .ConstLabels = {{"z", "2"}}});
  ASSERT_EQ(r.Register(a), nullptr);
  ASSERT_EQ(r.Register(b), nullptr);
  b->Add(2.5);
  EXPECT_EQ(r.Expose(), "# HELP c h\n# TYPE c counter\nc{z=\"1\"} 0\nc{z=\"2\"} 2.5\n");
}

TEST(Registry, UnregisterRemovesTheFamily) {
  Registry r;
  auto a = std::make_shared<Gauge>(Opts{.Name = "a", .Help = "h"});
  auto b = std::make_shared<Gauge>(Opts{.Name = "b", .Help = "h"});
  ASSERT_EQ(r.Register(a), nullptr);
  ASSERT_EQ(r.Register(b), nullptr);

  EXPECT_TRUE(r.Unregister(a));
  EXPECT_EQ(r.Expose(), "# HELP b h\n# TYPE b gauge\nb 0\n");
  // The id set went with the first call, so a repeated Unregister finds nothing and reports false.
  EXPECT_FALSE(r.Unregister(a));

  // Registering again works, and an equal collector unregisters the registered one.
  ASSERT_EQ(r.Register(a), nullptr);
  // The lookup goes by descriptor ids and not by pointer, so a separately built gauge with the
  // same name and help removes the registered one.
  EXPECT_TRUE(r.Unregister(std::make_shared<Gauge>(Opts{.Name = "a", .Help = "h"})));
  EXPECT_THAT(r.Expose(), Not(HasSubstr("# TYPE a")));

  // Once a name is gone entirely it may return with another help.
  EXPECT_EQ(r.Register(std::make_shared<Gauge>(Opts{.Name = "a", .Help = "new"})), nullptr);

  // Collectors that describe nothing are told apart by identity.
  auto u = std::make_shared<ScriptedCollector>();
  u->metrics.push_back(MustNewConstMetric(NewDesc("u", "h", {}), ValueType::kGauge, 3));
  ASSERT_EQ(r.Register(u), nullptr);
  EXPECT_NE(As<AlreadyRegisteredError>(r.Register(u)), nullptr);
  // The leading newline ties the match to the start of a line, so the text cannot match inside a
  // longer name.
  EXPECT_THAT(r.Expose(), HasSubstr("\nu 3\n"));
  // Another collector without descriptions also has an empty id set, yet it must not remove u:
  // such collectors are compared by pointer.
  EXPECT_FALSE(r.Unregister(std::make_shared<ScriptedCollector>()));
  EXPECT_TRUE(r.Unregister(u));
  EXPECT_THAT(r.Expose(), Not(HasSubstr("\nu 3\n")));
}

// Each case holds two metrics of which the second cannot stand beside the first. A repeated series
// is dropped in Finish after sorting, the other kinds already in Process.
TEST(Registry, GatherLeavesOutInconsistentMetricsAndReportsThem) {
  auto desc = NewDesc("x", "h", {"a"});
  auto other_help = NewDesc("x", "other", {"a"});
  struct Case {
    const char* what;
    std::vector<Metric> metrics;
    const char* text;
  };
  // Filled in field by field with two values for the single label "a", so the mismatch first shows
  // when gathering validates the label values.
  Metric hand_made;
  hand_made.desc = desc;
  hand_made.type = MetricType::kGauge;
  hand_made.label_values = {"1", "2"};
  const Case cases[] = {
      {"same series twice",
       {MustNewConstMetric(desc, ValueType::kGauge, 1, {"v"}),
        MustNewConstMetric(desc, ValueType::kGauge, 2, {"v"})},
       "collected before"},
      {"kind changes",
       {MustNewConstMetric(desc, ValueType::kGauge, 1, {"v"}),
        MustNewConstMetric(desc, ValueType::kCounter, 2, {"w"})},
       "should be a"},
      {"help changes",
       {MustNewConstMetric(desc, ValueType::kGauge, 1, {"v"}),
        MustNewConstMetric(other_help, ValueType::kGauge, 2, {"w"})},
       "has help"},
      {"wrong label count",
       {MustNewConstMetric(desc, ValueType::kGauge, 1, {"v"}), hand_made},
       "inconsistent label cardinality"},
      {"histogram parts clash",
       {MustNewConstHistogram(NewDesc("y", "h", {}), 1, 1, {}),
        MustNewConstMetric(NewDesc("y_count", "h", {}), ValueType::kGauge, 1)},
       "collides"},
      {"histogram after its part",
       {MustNewConstMetric(NewDesc("y_sum", "h", {}), ValueType::kGauge, 1),
        MustNewConstHistogram(NewDesc("y", "h", {}), 1, 1, {})},
       "collides"},
  };
  for (const auto& c : cases) {
    Registry r;
    auto good = std::make_shared<Gauge>(Opts{.Name = "good", .Help = "h"});
    auto bad = std::make_shared<ScriptedCollector>();
    bad->metrics = c.metrics;
    ASSERT_EQ(r.Register(good), nullptr);
    ASSERT_EQ(r.Register(bad), nullptr);
    std::string text;
    Error err = r.WriteText(text);
    ASSERT_NE(err, nullptr) << c.what;
    EXPECT_THAT(ErrText(err), HasSubstr(c.text)) << c.what;
    // The first of the two is kept, the other metrics are still served.
    EXPECT_THAT(text, HasSubstr("\ngood 0\n")) << c.what;
    // Gathers the same collectors a second time, now as families, and must arrive at the same
    // selection as the text.
    auto [families, gather_err] = r.Gather();
    size_t series = 0;
    for (const auto& f : families) series += f.series.size();
    // One series is "good", the other the first metric of the case; a histogram counts as one
    // series however many lines it writes.
    EXPECT_EQ(series, 2u) << c.what;
  }
}

// Three equal series leave one row and two errors. Two are needed here, since a single error is
// returned as it is, without a MultiError around it.
TEST(Registry, SeveralErrorsAreAllReported) {
  Registry r;
  auto bad = std::make_shared<ScriptedCollector>();
  auto d = NewDesc("x", "h", {});
  bad->metrics = {MustNewConstMetric(d, ValueType::kGauge, 1),
                  MustNewConstMetric(d, ValueType::kGauge, 2),
                  MustNewConstMetric(d, ValueType::kGauge, 3)};
  ASSERT_EQ(r.Register(bad), nullptr);
  auto [families, err] = r.Gather();
  auto multi = As<MultiError>(err);
  ASSERT_NE(multi, nullptr) << ErrText(err);
  EXPECT_EQ(multi->errors().size(), 2u);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].series.size(), 1u);
  // The sort is stable, so among equal labels the metric collected first, with value 1, is the one
  // kept.
  EXPECT_EQ(families[0].series[0].value, 1);
}

// One gauge may sit in two registries at once, as each keeps its own index of ids; removing it
// from one leaves the other as it was.
TEST(Registry, RegistriesAreIndependent) {
  Registry mine;
  auto g = std::make_shared<Gauge>(Opts{.Namespace = "tolmar", .Name = "is_master", .Help = "h"});
  ASSERT_EQ(mine.Register(g), nullptr);
  ASSERT_EQ(DefaultRegistry().Register(g), nullptr);
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
  // The default registry lives as long as the process, so a gauge left in it would show up in
  // other tests.
  EXPECT_TRUE(DefaultRegistry().Unregister(g));
  EXPECT_THAT(mine.Expose(), HasSubstr("tolmar_is_master 0"));
  EXPECT_THAT(DefaultRegistry().Expose(), Not(HasSubstr("tolmar_is_master")));
}

TEST(Registry, MustRegisterFailureIsABug) {
  Registry r;
  auto c = CounterNamed("c");
  r.MustRegister(c);
  EXPECT_THROW(r.MustRegister(c), BugPanic);
  // Null is refused before Describe is called on it, with an ordinary error instead of a panic.
  EXPECT_NE(r.Register(nullptr), nullptr);
}

}  // namespace
}  // namespace base::metrics
