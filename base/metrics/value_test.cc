/*
 * Checks counters, gauges, histograms, labelled vectors and constant metrics against exact
 * expected numbers. Results are read in three ways: from a value's own accessors, from the Metric
 * samples that Collect delivers, and from the text or families a Registry returns. Bad input is
 * expected to come back as an error beside the result, or as a BugPanic from the forms that have
 * no error to return. The last test runs updates and scrapes on separate threads and then compares
 * the totals.
 */
#include <cmath>
#include <limits>
#include <thread>

#include "base/metrics/metrics.h"
#include "base/process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Hands Collect a fresh vector, so a size checked by a test counts the samples of this one
// collector.
std::vector<Metric> CollectAll(const Collector& c) {
  std::vector<Metric> out;
  c.Collect(out);
  return out;
}

TEST(Histogram, BoundsAreInclusiveAndNaNOnlyReachesInf) {
  Histogram h(HistogramOpts{.Name = "h", .Help = "h", .Buckets = {1, 2, 4}});
  for (double v : {-5.0, 1.0, 1.5, 2.0, 4.000001, 100.0}) h.Observe(v);
  // NaN compares false with any bound, so it lands in none of the three buckets. It still counts
  // as an observation, 6 + 1 = 7, and turns the sum into NaN.
  h.Observe(std::nan(""));
  auto m = CollectAll(h);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, MetricType::kHistogram);
  ASSERT_EQ(m[0].buckets.size(), 3u);
  EXPECT_EQ(m[0].buckets[0].upper_bound, 1);
  EXPECT_EQ(m[0].buckets[0].cumulative_count, 2u);  // -5 and 1
  EXPECT_EQ(m[0].buckets[1].cumulative_count, 4u);  // + 1.5 and 2
  // Stays at 4, because 4.000001 lies just above the bound 4 and 100 far above it. These two and
  // the NaN show only in the sample count, 4 + 3 = 7.
  EXPECT_EQ(m[0].buckets[2].cumulative_count, 4u);
  EXPECT_EQ(m[0].sample_count, 7u);
  EXPECT_TRUE(std::isnan(m[0].sample_sum));
}

TEST(Histogram, DefaultAndTrailingInfBuckets) {
  Histogram def(HistogramOpts{.Name = "d", .Help = "h"});
  EXPECT_EQ(CollectAll(def)[0].buckets.size(), kDefBuckets.size());
  Histogram inf(HistogramOpts{
      .Name = "i", .Help = "h", .Buckets = {1, std::numeric_limits<double>::infinity()}});
  std::vector<DescPtr> descs;
  inf.Describe(descs);
  // A null err means the explicit +Inf bound was accepted as valid configuration.
  EXPECT_EQ(descs[0]->err(), nullptr);
  inf.Observe(3);
  Registry r;
  // Registers a second, untouched histogram of the same shape. The 3 observed above therefore does
  // not appear, and the expected text can be all zeros.
  ASSERT_EQ(
      r.Register(std::make_shared<Histogram>(HistogramOpts{
          .Name = "i", .Help = "h", .Buckets = {1, std::numeric_limits<double>::infinity()}})),
      nullptr);
  // One +Inf bucket only.
  EXPECT_EQ(r.Expose(),
            "# HELP i h\n# TYPE i histogram\ni_bucket{le=\"1\"} 0\ni_bucket{le=\"+Inf\"} 0\n"
            "i_sum 0\ni_count 0\n");
}

// A misconfigured vector is refused at registration, but its updates stay harmless.
TEST(Histogram, InvalidVectorStillChecksLabelsAndNeverAborts) {
  // The bounds run 2, 1, which is the wrong order. This vector is used directly and never
  // registered; a twin built from the same options goes to Register.
  HistogramVec v(HistogramOpts{.Name = "lat", .Help = "h", .Buckets = {2, 1}}, {"node_id"});
  Registry r;
  EXPECT_THAT(ErrText(r.Register(std::make_shared<HistogramVec>(
                  HistogramOpts{.Name = "lat", .Help = "h", .Buckets = {2, 1}},
                  std::vector<std::string>{"node_id"}))),
              HasSubstr("increasing order"));
  EXPECT_EQ(v.desc()->fq_name(), "lat");
  EXPECT_NO_THROW(v.WithLabelValues({"n"})->Observe(1));
  // No values for one declared label: the cardinality check must still answer even though the
  // bucket bounds are already wrong.
  EXPECT_THAT(ErrText(v.GetMetricWithLabelValues({}).err),
              HasSubstr("inconsistent label cardinality"));
}

TEST(Counter, RefusesToDecrease) {
  Counter c(Opts{.Name = "c", .Help = "h"});
  c.Add(1.5);
  // The refusal has to come before the value is touched, so the counter still reads 1.5
  // afterwards.
  EXPECT_THROW(c.Add(-1), BugPanic);
  EXPECT_EQ(c.Value(), 1.5);
}

TEST(Gauge, MovesBothWays) {
  Gauge g(Opts{.Name = "g", .Help = "h"});
  g.Set(10);
  g.Inc();
  g.Sub(4);
  g.Dec();
  g.Add(0.5);
  // 10 + 1 - 4 - 1 + 0.5 = 6.5. Each step is exact in binary, so plain equality is enough.
  EXPECT_EQ(g.Value(), 6.5);
  auto m = CollectAll(g);
  EXPECT_EQ(m[0].type, MetricType::kGauge);
  EXPECT_EQ(m[0].value, 6.5);
}

TEST(MetricVec, LabelValuesAreChecked) {
  GaugeVec v(Opts{.Namespace = "orvane_target_manager", .Name = "path_state", .Help = "h"},
             {"volume_id", "node_id"});
  // The options set no subsystem, and the name must not gain a second underscore for it.
  EXPECT_EQ(v.desc()->fq_name(), "orvane_target_manager_path_state");
  struct Case {
    std::vector<std::string> values;
    const char* text;  // empty: accepted
  };
  const Case cases[] = {
      {{"vol", "node"}, ""},
      {{"", ""}, ""},
      {{"vol"}, "inconsistent label cardinality"},
      {{"vol", "node", "x"}, "inconsistent label cardinality"},
      {{"vol", "\xc3\x28"}, "not valid UTF-8"},
      {{"vol", "\xed\xa0\x80"}, "not valid UTF-8"},  // a surrogate
      {{"vol", "\xc0\xaf"}, "not valid UTF-8"},      // overlong
      {{"vol", "\xe2\x82\xac"}, ""},                 // the euro sign
  };
  for (const auto& c : cases) {
    auto [child, err] = v.GetMetricWithLabelValues(c.values);
    if (*c.text == 0) {
      EXPECT_EQ(err, nullptr) << ErrText(err);
      EXPECT_NE(child, nullptr);
    } else {
      EXPECT_THAT(ErrText(err), HasSubstr(c.text));
      EXPECT_EQ(child, nullptr);
      // The same bad values through the form without an error result: it throws instead of
      // returning a null child.
      EXPECT_THROW(v.WithLabelValues(c.values), BugPanic);
    }
  }
  // The map form follows the declared label order, whatever the map's.
  v.With({{"node_id", "n"}, {"volume_id", "v"}})->Set(3);
  // The labels are declared as volume_id, node_id, so the map above addresses the child {"v",
  // "n"}. Reading 3 back shows that both forms reach the same child.
  EXPECT_EQ(v.WithLabelValues({"v", "n"})->Value(), 3);
  // Two entries are the right count, but "volume" is not a declared label. The next call has a
  // correct name and too few entries.
  EXPECT_NE(v.GetMetricWith({{"node_id", "n"}, {"volume", "v"}}).err, nullptr);
  EXPECT_NE(v.GetMetricWith({{"node_id", "n"}}).err, nullptr);
}

TEST(MetricVec, DeleteAndResetDetachChildren) {
  Registry r;
  auto v = std::make_shared<CounterVec>(Opts{.Name = "c", .Help = "h"},
                                        std::vector<std::string>{"node_id"});
  ASSERT_EQ(r.Register(v), nullptr);
  auto a = v->WithLabelValues({"a"});
  v->WithLabelValues({"b"})->Add(2);
  // Compares the handles themselves, not the values: a repeated lookup must return the existing
  // child, or updates would be split between two.
  EXPECT_EQ(v->WithLabelValues({"a"}), a);  // one child per label values

  EXPECT_TRUE(v->DeleteLabelValues({"a"}));
  EXPECT_FALSE(v->DeleteLabelValues({"a"}));
  a->Inc();  // still usable, no longer exposed
  EXPECT_EQ(r.Expose(), "# HELP c h\n# TYPE c counter\nc{node_id=\"b\"} 2\n");
  // The lookup creates a new child under the old label value. It starts at 0, although the
  // detached one was just incremented.
  EXPECT_EQ(v->WithLabelValues({"a"})->Value(), 0);  // a fresh child

  EXPECT_TRUE(v->Delete({{"node_id", "b"}}));
  // An undeclared label name makes Delete return false rather than throw.
  EXPECT_FALSE(v->Delete({{"other", "b"}}));
  // The lookup of "a" above put a child back into the vector, so Reset has one to drop. With no
  // children left, the HELP and TYPE lines go as well.
  v->Reset();
  EXPECT_EQ(r.Expose(), "");
}

TEST(ConstMetric, ChecksItsInputs) {
  // Declares two labels, so the calls below that pass one, three or no values must fail.
  auto d = NewDesc("iscsi_read_latency_ms", "h", {"target", "lunno"});
  EXPECT_EQ(NewConstMetric(d, ValueType::kCounter, 1, {"t", "l"}).err, nullptr);
  EXPECT_EQ(NewConstMetric(d, ValueType::kUntyped, 1, {"t", "l"}).value.type, MetricType::kUntyped);
  EXPECT_NE(NewConstMetric(d, ValueType::kCounter, 1, {"t"}).err, nullptr);
  // A null descriptor yields an error, and so does one whose own name is invalid, on the next
  // line.
  EXPECT_NE(NewConstMetric(nullptr, ValueType::kCounter, 1).err, nullptr);
  EXPECT_NE(NewConstMetric(NewDesc("bad name", "h", {}), ValueType::kGauge, 1).err, nullptr);
  EXPECT_NE(NewConstHistogram(d, 1, 1, {}, {"t", "l", "x"}).err, nullptr);
  EXPECT_NE(NewConstHistogram(d, 1, 1, {{std::nan(""), 1}}, {"t", "l"}).err, nullptr);
  // The Must form throws where NewConstHistogram would return an error; here two label values are
  // missing.
  EXPECT_THROW(MustNewConstHistogram(d, 1, 1, {}, {}), BugPanic);

  // Count 10, sum 12.5, then pairs of bound and count given out of order. The counts are taken as
  // already cumulative: after sorting, bound 1 has 5 and bound 10 has 8, not 13.
  auto [h, err] = NewConstHistogram(d, 10, 12.5, {{10, 8}, {1, 5}}, {"t", "l"});
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(h.buckets.size(), 2u);
  EXPECT_EQ(h.buckets[0].upper_bound, 1);  // ascending whatever the insertion order
  EXPECT_EQ(h.buckets[1].cumulative_count, 8u);
  EXPECT_EQ(h.sample_count, 10u);
  EXPECT_EQ(h.sample_sum, 12.5);
}

TEST(Names, BuildFQName) {
  EXPECT_EQ(BuildFQName("orvane_target_manager", "", "is_active"),
            "orvane_target_manager_is_active");
  // An empty part is left out together with its separator, so there is no leading underscore.
  EXPECT_EQ(BuildFQName("", "rest", "x"), "rest_x");
  EXPECT_EQ(BuildFQName("a", "b", "c"), "a_b_c");
  // Without a final name the whole result is empty, whatever the prefixes are.
  EXPECT_EQ(BuildFQName("a", "b", ""), "");
}

// Updates from many threads while scrapes run: nothing lost, no torn histogram.
TEST(Concurrency, IncrementsSumExactly) {
  Registry r;
  auto counters = std::make_shared<CounterVec>(Opts{.Name = "c", .Help = "h"},
                                               std::vector<std::string>{"node_id"});
  auto gauge = std::make_shared<Gauge>(Opts{.Name = "g", .Help = "h"});
  auto hist = std::make_shared<Histogram>(HistogramOpts{.Name = "l", .Help = "h", .Buckets = {1}});
  ASSERT_EQ(r.Register(counters), nullptr);
  ASSERT_EQ(r.Register(gauge), nullptr);
  ASSERT_EQ(r.Register(hist), nullptr);

  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    while (!done.load()) {
      auto [families, err] = r.Gather();
      EXPECT_EQ(err, nullptr);
      for (const auto& f : families) {
        for (const auto& s : f.series) {
          if (f.type == MetricType::kHistogram) {
            // Buckets, count and sum come from one consistent moment.
            EXPECT_LE(s.buckets[0].cumulative_count, s.sample_count);
            // Each observation is 0.5, so the sum must be exactly half the count. A scrape that
            // caught the count without the matching sum would fail here.
            EXPECT_EQ(s.sample_sum, 0.5 * static_cast<double>(s.sample_count));
          }
        }
      }
      scrapes++;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Two more scrapes are awaited because the first to finish may have begun before this
        // point; the second surely began after it.
        if (t == 0 && i == kRounds / 2) {
          // A whole scrape between updates, however the threads are scheduled; else the scraper
          // may start only after the workers are done.
          const int seen = scrapes.load();
          while (scrapes.load() < seen + 2) std::this_thread::yield();
        }
        counters->WithLabelValues({"shared"})->Inc();
        counters->WithLabelValues({"n" + std::to_string(t)})->Add(0.5);
        // Even rounds subtract 1 and odd rounds add 1. With 5000 rounds that is 2500 of each, so
        // each thread leaves the gauge where it found it.
        gauge->Add(i % 2 ? 1 : -1);
        hist->Observe(0.5);
      }
    });
  }
  // The workers must be joined before done is set. Worker 0 waits for the scrape count to rise,
  // and would spin forever if the scraper had already stopped.
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  EXPECT_GT(scrapes.load(), 0);

  // 8 threads times 5000 rounds gives 40000; one lost update would show. Each per-thread child
  // gets 5000 * 0.5 = 2500.
  EXPECT_EQ(counters->WithLabelValues({"shared"})->Value(), kThreads * kRounds);
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(counters->WithLabelValues({"n" + std::to_string(t)})->Value(), kRounds * 0.5);
  }
  EXPECT_EQ(gauge->Value(), 0);
  EXPECT_EQ(hist->SampleCount(), static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_EQ(hist->SampleSum(), 0.5 * kThreads * kRounds);
  EXPECT_THAT(r.Expose(), HasSubstr("c{node_id=\"shared\"} 40000\n"));
  // Values of this size must be written out in plain digits, not with an exponent.
  EXPECT_THAT(r.Expose(), Not(HasSubstr("e+")));
}

}  // namespace
}  // namespace base::metrics
