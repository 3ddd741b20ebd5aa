/*
 * Pins down how Time reads, writes, compares and calculates, mostly through tables of inputs with
 * literal expected values. The text tests pair ParseRFC3339 with FormatRFC3339Nano, and the
 * calendar tests pair ToCivil with FromCivil, so a fault in one side shows against the other.
 * Because equality ignores the zone offset, tests that care about the offset check utc_offset_sec
 * or the text as well. The range tests work at the int64 limits of unix_sec, where results must
 * clamp. One test changes the process-wide TZ variable and puts it back before it checks anything.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <limits>
#include <string>

namespace base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, ZeroTimeIsYearOneAndRoundTrips) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  auto [parsed, err] = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(parsed.IsZero());
  EXPECT_EQ(parsed, zero);
  // The epoch is a real time, not the zero time.
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
  // IsZero looks at both fields, so a single nanosecond past year 1 already counts as a real time.
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
}

TEST(TimeTest, FormatParseRoundTrip) {
  struct Case {
    const char* text;
    int64_t unix_sec;
    int32_t nsec;
    int32_t offset;
  };
  // unix_sec is the UTC instant, whatever zone the text is in: 12:20:30+02:00 and 02:50:30-07:30
  // are both 10:20:30Z, hence the shared 1559384430. The offset is signed as a whole, so -07:30 is
  // -(7*3600 + 30*60) = -27000. Before the epoch nsec still counts forward from the second, which
  // makes the last nanosecond of 1969 the pair -1 and 999999999.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2019-06-01T10:20:30Z", 1559384430, 0, 0},
      {"2019-06-01T12:20:30.5+02:00", 1559384430, 500000000, 7200},
      {"2019-06-01T02:50:30.123456789-07:30", 1559384430, 123456789, -27000},
      {"2019-06-01T10:20:30.000000001Z", 1559384430, 1, 0},
      {"2000-02-29T23:59:59.01+14:00", 951818399, 10000000, 50400},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"0001-01-01T00:00:00.1Z", Time::kZeroUnixSeconds, 100000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [t, err] = Time::ParseRFC3339(c.text);
    ASSERT_EQ(err, nullptr) << ErrText(err);
    EXPECT_EQ(t.unix_sec, c.unix_sec);
    EXPECT_EQ(t.nsec, c.nsec);
    EXPECT_EQ(t.utc_offset_sec, c.offset);
    EXPECT_EQ(t.FormatRFC3339Nano(), c.text);
    // Builds the same value without the parser, so parse and format mistakes that cancel each
    // other out are still caught.
    Time built = Time::Unix(c.unix_sec, c.nsec).WithOffset(c.offset);
    EXPECT_EQ(built.FormatRFC3339Nano(), c.text);
  }
}

TEST(TimeTest, ParseNormalisesFractionsAndCase) {
  struct Case {
    const char* in;
    const char* out;
  };
  // These inputs are valid but not in the form the formatter writes, so each is compared with its
  // canonical text. Both +00:00 and -00:00 mean offset 0 and come back as "Z".
  const Case cases[] = {
      {"2019-06-01T10:20:30.500Z", "2019-06-01T10:20:30.5Z"},
      {"2019-06-01T10:20:30.000Z", "2019-06-01T10:20:30Z"},
      // Digits past nanoseconds are cut, not rounded.
      {"2019-06-01T10:20:30.1234567899Z", "2019-06-01T10:20:30.123456789Z"},
      {"2019-06-01t10:20:30z", "2019-06-01T10:20:30Z"},
      {"2019-06-01T10:20:30+00:00", "2019-06-01T10:20:30Z"},
      {"2019-06-01T10:20:30-00:00", "2019-06-01T10:20:30Z"},
  };
  for (const Case& c : cases) {
    auto [t, err] = Time::ParseRFC3339(c.in);
    ASSERT_EQ(err, nullptr) << c.in;
    EXPECT_EQ(t.FormatRFC3339Nano(), c.out) << c.in;
  }
}

TEST(TimeTest, ParseRejectsMalformedText) {
  // The parser has to check ranges itself, because FromCivil would carry them over: month 13 is
  // refused here, while FromCivil turns it into January of the next year. Second 60 is refused
  // too, so a leap second cannot be read.
  const char* bad[] = {
      "",
      "2019-06-01",
      "2019-06-01T10:20:30",  // no zone
      "2019-06-01 10:20:30Z",
      "19-06-01T10:20:30Z",
      "2019-13-01T10:20:30Z",
      "2019-00-01T10:20:30Z",
      "2019-02-29T10:20:30Z",  // not a leap year
      "2019-04-31T10:20:30Z",
      "2019-06-01T24:00:00Z",
      "2019-06-01T10:60:00Z",
      "2019-06-01T10:20:60Z",
      "2019-06-01T10:20:30.Z",
      "2019-06-01T10:20:30+0200",
      "2019-06-01T10:20:30+24:00",
      "2019-06-01T10:20:30Zjunk",
      "2019-06-01T10:20:3aZ",
  };
  for (const char* text : bad) {
    auto [t, err] = Time::ParseRFC3339(text);
    EXPECT_NE(err, nullptr) << text;
    // A failed parse must hand back the zero time, not the fields read before the error.
    EXPECT_TRUE(t.IsZero()) << text;
  }
}

TEST(TimeTest, ComparisonIsOfTheInstant) {
  // a and b are one instant, 10:00:00Z, written in two zones, and c is one nanosecond later, so
  // ordering b and c depends on nsec alone.
  auto a = Time::ParseRFC3339("2019-06-01T12:00:00+02:00").value;
  auto b = Time::ParseRFC3339("2019-06-01T10:00:00Z").value;
  auto c = Time::ParseRFC3339("2019-06-01T10:00:00.000000001Z").value;
  EXPECT_EQ(a, b);
  EXPECT_TRUE(b < c);
  EXPECT_TRUE(c.After(a));
  EXPECT_TRUE(a.Before(c));
  EXPECT_TRUE(Time{} < Time::Unix(0, 0));
}

TEST(TimeTest, AddAndSub) {
  const Time t = Time::Unix(10, 900'000'000).WithOffset(3600);
  // 0.9 s plus 0.2 s passes a full second, so one second is carried: 10.9 becomes 11 and
  // 100'000'000. The offset travels with the result.
  const Time later = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(later.unix_sec, 11);
  EXPECT_EQ(later.nsec, 100'000'000);
  EXPECT_EQ(later.utc_offset_sec, 3600);
  // 10.9 - 11 is -0.1, stored as second -1 plus 900'000'000, since nsec may not go negative.
  const Time earlier = t.Add(-seconds(11));
  EXPECT_EQ(earlier.unix_sec, -1);
  EXPECT_EQ(earlier.nsec, 900'000'000);
  EXPECT_EQ(later.Sub(t), std::chrono::milliseconds(200));
  EXPECT_EQ(t.Sub(later), -std::chrono::milliseconds(200));
  EXPECT_EQ(Time::Unix(0, -1).unix_sec, -1);
  EXPECT_EQ(Time::Unix(0, -1).nsec, 999'999'999);
  // The ends of int64: no overflow (UBSan would stop the test), the nearest instant that fits.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds round down: kMin nanoseconds is -9223372036.854775808 s, so the second is -9223372037
  // and nsec is 1'000'000'000 - 854'775'808 = 145'224'192. The rows with both arguments at one
  // limit must clamp. The last two rows carry a second inward from the limit and fit exactly, so
  // clamping them would be wrong.
  struct {
    int64_t sec, nsec, want_sec, want_nsec;
  } ends[] = {
      {0, kMin, -9223372037, 145'224'192},
      {0, kMax, 9223372036, 854'775'807},
      {kMax, kMax, kMax, 999'999'999},
      {kMin, kMin, kMin, 0},
      {kMax, -1, kMax - 1, 999'999'999},
      {kMin, 1'999'999'999, kMin + 1, 999'999'999},
  };
  for (const auto& c : ends) {
    const Time t = Time::Unix(c.sec, c.nsec);
    EXPECT_EQ(t.unix_sec, c.want_sec) << c.sec << " " << c.nsec;
    EXPECT_EQ(t.nsec, c.want_nsec) << c.sec << " " << c.nsec;
  }
  // Two millennia do not fit in int64 nanoseconds: saturate rather than wrap.
  EXPECT_EQ(Time::Unix(0, 0).Sub(Time{}), nanoseconds::max());
  // The gap is 62135596800 s, about 6.2e19 ns against a limit near 9.2e18, so the reversed
  // subtraction has to stop at the negative end.
  EXPECT_EQ(Time{}.Sub(Time::Unix(0, 0)), nanoseconds::min());
}

TEST(TimeTest, TimePointRoundTrip) {
  // The tick of system_clock is left to the library, so the count is cast to it explicitly. The
  // nine digits expected below survive only if that tick is a nanosecond.
  const auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(1559384430123456789)));
  const Time t = Time::FromTimePoint(tp);
  EXPECT_EQ(t.utc_offset_sec, 0);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2019-06-01T10:20:30.123456789Z");
  EXPECT_EQ(t.ToTimePoint(), tp);
  const Time before_epoch = Time::FromTimePoint(std::chrono::system_clock::time_point(-seconds(1)));
  EXPECT_EQ(before_epoch.FormatRFC3339Nano(), "1969-12-31T23:59:59Z");
}

TEST(TimeTest, LocalKeepsTheInstantAndTakesTheZoneOffset) {
  const Time t = Time::Unix(1559384430, 5);
  // The machine's zone is unknown here, so the expected offset comes from LocalOffsetAt instead of
  // a literal.
  const Time local = t.Local();
  EXPECT_EQ(local, t);
  EXPECT_EQ(local.utc_offset_sec, LocalOffsetAt(t.unix_sec));
  EXPECT_EQ(local.UTC().utc_offset_sec, 0);
  // Whatever the zone, the text reads back as the same instant.
  auto [back, err] = Time::ParseRFC3339(local.FormatRFC3339Nano());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(back, t);
  // The text shows an offset in whole minutes, so leftover seconds are lost: 1172 is written as
  // +00:19 and reads back as 1140. The remainder takes the sign of the offset, so -1172 likewise
  // becomes -1140.
  EXPECT_EQ(back.utc_offset_sec, local.utc_offset_sec - local.utc_offset_sec % 60);
  const Time now = Time::Now();
  EXPECT_EQ(now.utc_offset_sec, LocalOffsetAt(now.unix_sec));
}

TEST(TimeTest, LocalOffsetFollowsTheZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned. From here on, old only
  // tells whether TZ was set.
  const std::string saved = old ? old : "";
  // POSIX counts TZ offsets west of UTC as positive, so "IST-05:30" lies 5 h 30 min east, which is
  // 19800 s. tzset makes the C library take up the change.
  setenv("TZ", "IST-05:30", 1);
  tzset();
  const Time t = Time::Unix(1559384430, 0).Local();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ selects the system's default zone, so it is removed again, not set to some
    // string.
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(t.utc_offset_sec, 19800);
  EXPECT_EQ(t.FormatRFC3339Nano(), "2019-06-01T15:50:30+05:30");
}

TEST(TimeTest, CivilConversionAgreesEverywhere) {
  // Every 97th day from year 1 to 9999 goes through the calendar and back.
  const int64_t first = Time::kZeroUnixSeconds / 86400;
  // Integer division drops the last 86399 seconds, which leaves the day number of 9999-12-31.
  const int64_t last = 253402300799 / 86400;
  for (int64_t day = first; day <= last; day += 97) {
    // 3661 s is 01:01:01, so all three clock fields must be 1 on each sampled day. Days before the
    // epoch need division that rounds down: day -1 gives -82739 s, which truncation would put in
    // day 0 with a negative time of day.
    const Time t = Time::Unix(day * 86400 + 3661, 7);
    const Time::Civil c = t.ToCivil();
    ASSERT_EQ(Time::FromCivil(c, 0), t) << day;
    ASSERT_EQ(c.hour, 1);
    ASSERT_EQ(c.minute, 1);
    ASSERT_EQ(c.second, 1);
    auto [back, err] = Time::ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_EQ(err, nullptr) << t.FormatRFC3339Nano();
    ASSERT_EQ(back, t);
  }
  // Month overflow carries into the year.
  const Time::Civil c{2019, 13, 1, 0, 0, 0, 0};
  EXPECT_EQ(Time::FromCivil(c, 0).FormatRFC3339Nano(), "2020-01-01T00:00:00Z");
}

TEST(TimeTest, TimesAtTheEndsOfTheRangeFormatInAnyZone) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Time t;
    std::string text;
  };
  // Adding 14 hours to kMax - 1, or taking 12 from kMin + 1, leaves the int64 range, so the shown
  // fields cannot come from a plain 64-bit sum of unix_sec and the offset. Years past four digits
  // are written in full, with a minus sign before year 0.
  const Case cases[] = {
      {Time::Unix(kMax - 1, 0), "292277026596-12-04T15:30:06Z"},
      {Time::Unix(kMax - 1, 0).WithOffset(14 * 3600), "292277026596-12-05T05:30:06+14:00"},
      {Time::Unix(kMin + 1, 0).WithOffset(-12 * 3600), "-292277022657-01-26T20:29:53-12:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.FormatRFC3339Nano(), c.text);
}

TEST(TimeTest, FromCivilSaturatesPastTheEndsOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int kIntMax = std::numeric_limits<int>::max();
  constexpr int kIntMin = std::numeric_limits<int>::min();
  const Time last = Time::Unix(kMax, 999'999'999);
  const Time first = Time::Unix(kMin, 0);
  // Steps the seconds field without normalising it and replaces nsec, so FromCivil receives the
  // carry still to be done.
  auto civil = [](const Time& t, int second_step, int32_t nsec) {
    Time::Civil c = t.ToCivil();
    c.second += second_step;
    c.nsec = nsec;
    return c;
  };
  struct Case {
    const char* name;
    Time::Civil c;
    int32_t offset;
    Time want;
  };
  // Clamping must wait until all fields and the offset are summed. One second past the last with
  // nsec -1'000'000'000 is exactly kMax, but clamping before the borrow would give kMax - 1.
  // Likewise the last instant shown at +14:00 has calendar fields beyond the range until the
  // offset is taken off. Reading the first instant's fields at offset 3600 means an hour earlier,
  // so that one does clamp.
  const Case cases[] = {
      {"the last instant", civil(last, 0, 999'999'999), 0, last},
      {"the first instant", civil(first, 0, 0), 0, first},
      {"the last instant, shown east", last.WithOffset(14 * 3600).ToCivil(), 14 * 3600, last},
      {"the first instant, shown west", first.WithOffset(-12 * 3600).ToCivil(), -12 * 3600, first},
      {"a second past the last", civil(last, 1, 0), 0, last},
      {"a nanosecond before the first", civil(first, 0, -1), 0, first},
      {"a carry that comes back into range", civil(last, 1, -1'000'000'000), 0,
       Time::Unix(kMax, 0)},
      {"an offset that moves the first instant west of it", civil(first, 0, 0), 3600, first},
      {"every field at its top",
       {kMax, kIntMax, kIntMax, kIntMax, kIntMax, kIntMax, 999'999'999},
       0,
       last},
      {"every field at its bottom",
       {kMin, kIntMin, kIntMin, kIntMin, kIntMin, kIntMin, kIntMin},
       0,
       first},
      {"the top year", {kMax, 1, 1, 0, 0, 0, 0}, 0, last},
      {"the bottom year", {kMin, 12, 31, 23, 59, 59, 999'999'999}, 0, first},
  };
  for (const Case& c : cases) {
    const Time t = Time::FromCivil(c.c, c.offset);
    EXPECT_EQ(t, c.want) << c.name << ": " << t.unix_sec << "." << t.nsec;
    // A clamped result still keeps the offset it was asked for.
    EXPECT_EQ(t.utc_offset_sec, c.offset) << c.name;
  }
}

}  // namespace
}  // namespace base
