/*
 * Represents an instant as Unix seconds, a nanosecond part and a UTC offset, and converts it to
 * and from calendar fields, RFC 3339 text and the system clock. The offset changes only how an
 * instant is shown, not which instant it is. Time::Unix brings the nanosecond part into
 * 0..999999999, and Add, FromCivil and FromTimePoint build their results through it. Formatting
 * goes through ToCivil, while parsing checks the text and hands the fields to FromCivil.
 * Arithmetic that would leave the range saturates instead of wrapping.
 */
#include "base/time.h"

#include <time.h>

#include <limits>

#include "base/sprintf.h"

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;

// Wide enough for any calendar fields: a year at the int64 ends in seconds, plus every carry.
using Wide = __int128;

// Days since 1970-01-01 of a proleptic Gregorian date (any year, negative included).
Wide DaysFromCivil(Wide y, Wide m, Wide d) {
  // Years are counted from March, so a leap day is the last day of its year and month lengths
  // follow one formula. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and yoe
  // 399, keeping yoe in 0..399.
  const Wide era = (y >= 0 ? y : y - 399) / 400;
  const Wide yoe = y - era * 400;
  const Wide doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, in 64 bits: ToCivil passes seconds divided by 86400, which leaves
// ample room for the added constant.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far so that dividing by 365 gives the year. For day 0, doe
  // is 135080 and (135080 - 92 + 3 - 0) / 365 is 369, which leads back to January 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward negative infinity where plain division rounds toward zero: -1 / 86400 is 0, but
// this gives -1, so the remainder left over is never negative for a positive b.
template <class T>
T FloorDiv(T a, T b) {
  T q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The month must be 1..12, since it indexes the table; ParseRFC3339 checks it before calling.
int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// Expects v not negative, as zeros would go before a minus sign; Format writes the sign itself. A
// value wider than width is kept whole.
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string Format(const Time& t, bool with_fraction) {
  const Time::Civil c = t.ToCivil();
  std::string out;
  out.reserve(36);
  if (c.year < 0) {
    out += '-';
    AppendPadded(out, -c.year, 4);
  } else {
    AppendPadded(out, c.year, 4);
  }
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
  out += 'T';
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  if (with_fraction && c.nsec != 0) {
    std::string frac;
    // Padding comes before trimming, because leading zeros carry the value: 5000000 becomes
    // "005000000", then "005". The nonzero check above ensures the trimming stops at a digit.
    AppendPadded(frac, c.nsec, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.utc_offset_sec == 0) {
    out += 'Z';
  } else {
    int32_t off = t.utc_offset_sec;
    out += off < 0 ? '-' : '+';
    // The sign is already written, so the magnitude is split: -19800 gives 330 minutes and prints
    // as -05:30.
    if (off < 0) off = -off;
    off /= 60;  // RFC 3339 has no seconds in the offset
    AppendPadded(out, off / 60, 2);
    out += ':';
    AppendPadded(out, off % 60, 2);
  }
  return out;
}

// Reads exactly n digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t n, int64_t& v) {
  // On failure pos stays where it was, but v may hold a partial number, so callers use v only
  // after success.
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char ch) {
  if (pos >= s.size() || s[pos] != ch) return false;
  ++pos;
  return true;
}

}  // namespace

// Returns 0, which means UTC, when the C library cannot express the instant as local time. The
// offset depends on the instant because of daylight saving.
int32_t LocalOffsetAt(int64_t unix_sec) {
  const time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()).Local(); }

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

// Accepts any nsec, negative included, and moves whole seconds into sec: Unix(0, -1) becomes
// second -1 with nsec 999999999.
Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Remainder first: carry * 1e9 does not fit for nsec near the ends of the range.
  int64_t carry = nsec / kNanosPerSecond;
  int64_t rem = nsec % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --carry;
  }
  int64_t s;
  if (__builtin_add_overflow(sec, carry, &s)) {
    // Past what the type holds: the nearest instant it does hold.
    s = carry > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    // The fraction moves to its end as well, so the result is the very last or first instant. Only
    // a nonzero carry can overflow, so its sign tells which end.
    rem = carry > 0 ? kNanosPerSecond - 1 : 0;
  }
  t.unix_sec = s;
  t.nsec = static_cast<int32_t>(rem);
  t.utc_offset_sec = 0;
  return t;
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limits stay a second inside the range so that the product plus nsec always fits. Seconds
  // from 9223372036 up therefore saturate, even where a small nsec would still fit.
  if (unix_sec > kMax / kNanosPerSecond - 1) return kMax;
  if (unix_sec < kMin / kNanosPerSecond + 1) return kMin;
  return unix_sec * kNanosPerSecond + nsec;
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  using std::chrono::system_clock;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  const int64_t dsec = ns / kNanosPerSecond;
  int64_t dnsec = ns % kNanosPerSecond;
  int64_t sec = unix_sec;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // One second is kept spare for the carry Unix may make from the nanoseconds. Past that, the
  // result stops near the end of the range and keeps its nsec and offset.
  if ((dsec > 0 && sec > kMax - dsec - 1) || (dsec < 0 && sec < kMin - dsec + 1)) {
    Time t = *this;
    t.unix_sec = dsec > 0 ? kMax - 1 : kMin + 1;
    return t;
  }
  sec += dsec;
  // dnsec has the sign of d, so the sum can be negative: 1.2 s minus 0.5 s passes second 1 and
  // nsec -300000000, which Unix turns into 0.7 s. Unix also resets the offset, hence the next
  // line.
  Time t = Unix(sec, nsec + dnsec);
  t.utc_offset_sec = utc_offset_sec;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds differences beyond about 292 years do not fit in int64 nanoseconds.
  const __int128 diff = (static_cast<__int128>(unix_sec) - other.unix_sec) * kNanosPerSecond +
                        (static_cast<__int128>(nsec) - other.nsec);
  if (diff > kMax) return std::chrono::nanoseconds(kMax);
  if (diff < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(diff));
}

Time Time::UTC() const { return WithOffset(0); }

Time Time::Local() const { return WithOffset(LocalOffsetAt(unix_sec)); }

Time Time::WithOffset(int32_t offset) const {
  Time t = *this;
  t.utc_offset_sec = offset;
  return t;
}

Time::Civil Time::ToCivil() const {
  // Split into days before adding the offset: unix_sec + offset overflows at the ends of the
  // range that Add saturates to.
  int64_t days = unix_sec / kSecondsPerDay;
  int64_t secs = unix_sec % kSecondsPerDay + utc_offset_sec;
  // One floor division repairs both a negative remainder and an offset that crosses midnight. For
  // unix_sec -1 at offset 0, secs is -1 and carry -1, giving day -1 and 86399 seconds, or
  // 1969-12-31T23:59:59.
  const int64_t carry = FloorDiv(secs, kSecondsPerDay);
  days += carry;
  secs -= carry * kSecondsPerDay;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nsec = nsec;
  return c;
}

Time Time::FromCivil(const Civil& c, int32_t offset) {
  // Fields past the ends of the range (a year near the int64 limits, a carried month, day or
  // clock field) are worked out in 128 bits, then saturated as Unix does.
  // Normalise the month first so DaysFromCivil sees 1..12.
  Wide m0 = Wide{c.month} - 1;
  // Month 13 of 2024 gives m0 12, so year 2025 and January; month 0 gives m0 -1, so December of
  // the year before.
  const Wide year = Wide{c.year} + FloorDiv<Wide>(m0, 12);
  m0 -= FloorDiv<Wide>(m0, 12) * 12;
  // Counting from the first of the month lets any day value carry: April 31 becomes May 1.
  const Wide days = DaysFromCivil(year, m0 + 1, 1) + (Wide{c.day} - 1);
  const Wide nsec_carry = FloorDiv<Wide>(c.nsec, kNanosPerSecond);
  // The fields are local time, so the offset is subtracted: 12:00 at +3600 is 11:00 UTC.
  const Wide secs = days * kSecondsPerDay + Wide{c.hour} * 3600 + Wide{c.minute} * 60 +
                    Wide{c.second} - offset + nsec_carry;
  const int64_t nsec = c.nsec - static_cast<int64_t>(nsec_carry) * kNanosPerSecond;
  Time t;
  if (secs > std::numeric_limits<int64_t>::max()) {
    t = Unix(std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1);
  } else if (secs < std::numeric_limits<int64_t>::min()) {
    t = Unix(std::numeric_limits<int64_t>::min(), 0);
  } else {
    t = Unix(static_cast<int64_t>(secs), nsec);
  }
  t.utc_offset_sec = offset;
  return t;
}

std::string Time::FormatRFC3339Nano() const { return Format(*this, true); }

std::string Time::FormatRFC3339() const { return Format(*this, false); }

// Checks the shape of the whole text before the ranges, so the first fault in that order is the
// one reported. The year is exactly four digits, so negative or longer years that Format can write
// are refused.
Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto fail = [&](const char* what) -> Result<Time> {
    return {Time{}, Errorf("parsing time %q: %s", s, what)};
  };
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!Digits(s, pos, 4, year) || !Expect(s, pos, '-') || !Digits(s, pos, 2, month) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, day)) {
    return fail("bad date");
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return fail("bad date-time separator");
  ++pos;
  if (!Digits(s, pos, 2, hour) || !Expect(s, pos, ':') || !Digits(s, pos, 2, minute) ||
      !Expect(s, pos, ':') || !Digits(s, pos, 2, second)) {
    return fail("bad clock");
  }
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are dropped, not rounded.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return fail("empty fraction");
    // Scales a short fraction to nanoseconds: ".5" has n 1, and eight multiplications make it
    // 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    int64_t oh, om;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om)) {
      return fail("bad zone offset");
    }
    // These bounds keep the offset within 86340 seconds either way, so the later cast to int32_t
    // loses nothing.
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (neg) offset = -offset;
  } else {
    return fail("missing zone offset");
  }
  if (pos != s.size()) return fail("extra text after the time");
  if (month < 1 || month > 12) return fail("month out of range");
  // Needs the month check above, as DaysIn indexes by month.
  if (day < 1 || day > DaysIn(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as 60 is refused too.
  if (second > 59) return fail("second out of range");
  Civil c{year,
          static_cast<int>(month),
          static_cast<int>(day),
          static_cast<int>(hour),
          static_cast<int>(minute),
          static_cast<int>(second),
          static_cast<int32_t>(frac)};
  // The offset is kept in the result, so formatting it again shows the same local clock.
  return {FromCivil(c, static_cast<int32_t>(offset)), nullptr};
}

}  // namespace base
