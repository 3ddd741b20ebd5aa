/*
 * Feeds literal text to the two histogram parsers and compares their buckets, totals and exact
 * error texts, then runs the file readers over a temporary directory. Both parsers take one line
 * of counters and one line with the sum. Their buckets are cumulative, and the last counter goes
 * into Count but gets no bucket. Within a FilesTest case the calls share one Files object, whose
 * skipped() and last_cause() carry over from call to call, so their order matters.
 */
#include "pkg/stats/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/test_files.h"

namespace stats {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Joins n consecutive numbers with single spaces and adds no line end, so each case controls its
// own line count: TcmLine(1, 3) gives "1 2 3".
std::string TcmLine(int first, int n) {
  std::string line;
  for (int i = 0; i < n; ++i) {
    if (i > 0) line += ' ';
    line += std::to_string(first + i);
  }
  return line;
}

TEST(ParseTCMHistogramm, CumulativeBucketsAtTheLunBoundsAndTheLastCountOnlyInTheTotal) {
  // Counters 1 to 37 make the k-th running total k(k+1)/2, different for every k, so a bucket
  // filed under a wrong bound shows up.
  auto [h, err] = ParseTCMHistogramm(TcmLine(1, 37) + "\n4242\n");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  ASSERT_EQ(h.Buckets.size(), 36u);
  EXPECT_EQ(h.Buckets.at(1), 1u);
  EXPECT_EQ(h.Buckets.at(2), 3u);
  EXPECT_EQ(h.Buckets.at(10), 55u);     // 1 + ... + 10
  EXPECT_EQ(h.Buckets.at(9000), 666u);  // 1 + ... + 36
  EXPECT_EQ(h.Count, 703u);             // 1 + ... + 37
  EXPECT_EQ(h.Sum, 4242u);
}

TEST(ParseTCMHistogramm, Refusals) {
  const struct {
    std::string text, error;
  } cases[] = {
      {TcmLine(0, 36) + "\n1\n", "Histogramm: invalid number of items 36 != 37"},
      {TcmLine(0, 38) + "\n1\n", "Histogramm: invalid number of items 38 != 37"},
      {TcmLine(0, 37) + "\n1\n\n", "Histogramm: invalid number of lines 3"},
      {TcmLine(0, 37), "Histogramm: invalid number of lines 1"},
      {"", "Histogramm: invalid number of lines 0"},
      {TcmLine(0, 36) + " x\n1",
       "Histogramm: can't parse counter(x): strconv.ParseUint: "
       "parsing \"x\": invalid syntax"},
      {TcmLine(0, 37) + "\n-1",
       "Histogramm: can't parse latencies(-1): strconv.ParseUint: "
       "parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [h, err] = ParseTCMHistogramm(c.text);
    EXPECT_EQ(base::ErrText(err), c.error) << c.text;
  }
}

// In the first case the running totals are 5, 5+3=8 and 8+2=10: bound 100 is dropped and its total
// is left as Count. An empty counter line is a valid histogram without buckets.
TEST(ParseSCSTHistogram, TheLastFieldsBoundIsNoBucket) {
  const struct {
    std::string text;
    std::map<double, uint64_t> buckets;
    uint64_t count, sum;
  } cases[] = {
      {"1:5 10:3 100:2\n77\n", {{1, 5}, {10, 8}}, 10, 77},
      {"1:5 10:3 100:2\n77", {{1, 5}, {10, 8}}, 10, 77},
      {"0.5:1 2.5:2:9 5:0\n3", {{0.5, 1}, {2.5, 3}}, 3, 3},  // a third part is ignored
      {"1:0 10:0 100:0 1000:0 10000:0\n0", {{1, 0}, {10, 0}, {100, 0}, {1000, 0}}, 0, 0},
      {"\n0", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto [h, err] = ParseSCSTHistogram(c.text);
    // An ASSERT ends the whole test, so cases after a failing one do not run.
    ASSERT_EQ(err, nullptr) << c.text << ": " << base::ErrText(err);
    EXPECT_EQ(h.Buckets, c.buckets) << c.text;
    EXPECT_EQ(h.Count, c.count) << c.text;
    EXPECT_EQ(h.Sum, c.sum) << c.text;
  }
}

// A field without a colon is reported with its whole line, a bad bound or counter by itself.
TEST(ParseSCSTHistogram, Refusals) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"1:5 10 100:2\n1", "Histogramm: can't parse bucket 10 from 1:5 10 100:2"},
      {"x:5\n1",
       "Histogramm: can't parse upper bound(x): strconv.ParseFloat: parsing \"x\": "
       "invalid syntax"},
      {"1:y\n1",
       "Histogramm: can't parse counter(y): strconv.ParseUint: parsing \"y\": "
       "invalid syntax"},
      {"1:5\n1\n\n", "Histogramm: invalid number of lines 3"},
      {"1:5\nz",
       "Histogramm: can't parse latencies(z): strconv.ParseUint: parsing \"z\": "
       "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [h, err] = ParseSCSTHistogram(c.text);
    EXPECT_EQ(base::ErrText(err), c.error) << c.text;
  }
}

class FilesTest : public ::testing::Test {
 protected:
  void Put(const std::string& name, const std::string& text) { tree_.Put(name, text); }

  base::TempDir tree_;
  // Members are initialised in declaration order, so tree_ must stay above this line.
  const std::string dir_ = tree_.dir();
  Files files_{base::RealFileTree()};
};

TEST_F(FilesTest, ReadDirWalksInNameOrderAndStopsAtTheFirstError) {
  // Created out of order, so that the sorted result must come from the walk.
  for (const char* n : {"b", "10", "a", "2"}) Put(n, "");
  std::vector<std::string> seen;
  auto err = files_.ReadDir(dir_, [&](const std::string& path, const base::DirEntry& e) {
    EXPECT_EQ(path, dir_ + "/" + e.name);
    seen.push_back(e.name);
    return e.name == "a" ? base::NewError("stop") : base::Error();
  });
  EXPECT_EQ(base::ErrText(err), "stop");
  // Names sort as text, which puts "10" before "2"; "b" is missing because the error at "a" ended
  // the walk.
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "2", "a"}));

  err = files_.ReadDir(dir_ + "/none", [](const std::string&, const base::DirEntry&) {
    ADD_FAILURE() << "called for a missing directory";
    return base::Error();
  });
  EXPECT_EQ(base::ErrText(err), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(FilesTest, ReadersStoreOnlyWhatTheyCouldReadAndCountTheRest) {
  Put("n", " 18446744073709551615\n");
  Put("bad", "12x");
  Put("hist", "1:2 5:1\n9\n");
  // The 7 is a marker: a failed read must leave it in place, which is checked after both failures
  // below.
  uint64_t n = 7;
  EXPECT_TRUE(files_.ReadAttributeUint64(dir_, "n", &n));
  EXPECT_EQ(n, 18446744073709551615u);
  EXPECT_EQ(files_.skipped(), 0);
  EXPECT_EQ(files_.last_cause(), nullptr);
  n = 7;
  // Each cause names the file.
  EXPECT_FALSE(files_.ReadAttributeUint64(dir_, "bad", &n));
  EXPECT_THAT(base::ErrText(files_.last_cause()),
              AllOf(HasSubstr(dir_ + "/bad: "), HasSubstr("12x")));
  EXPECT_FALSE(files_.ReadAttributeUint64(dir_, "missing", &n));
  EXPECT_EQ(base::ErrText(files_.last_cause()),
            "open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(n, 7u);

  Histogram h;
  EXPECT_TRUE(files_.ReadAttributeHist(dir_, "hist", &h, ParseSCSTHistogram));
  EXPECT_EQ(h.Count, 3u);
  Histogram untouched;
  untouched.Sum = 5;
  // The file that just parsed as SCST text has only two items, so the other parser refuses it and
  // Sum must stay 5.
  EXPECT_FALSE(files_.ReadAttributeHist(dir_, "hist", &untouched, ParseTCMHistogramm));
  EXPECT_EQ(base::ErrText(files_.last_cause()),
            dir_ + "/hist: Histogramm: invalid number of items 2 != 37");
  EXPECT_FALSE(files_.ReadAttributeHist(dir_, "missing", &untouched, ParseSCSTHistogram));
  EXPECT_EQ(untouched.Sum, 5u);
  // Two failed number reads and two failed histogram reads; the successful ones add nothing.
  EXPECT_EQ(files_.skipped(), 4);
}

}  // namespace
}  // namespace stats
