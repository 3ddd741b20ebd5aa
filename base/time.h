// A wall-clock instant with the zone offset it is shown in.
//
// std::chrono::system_clock counts int64 nanoseconds, which cannot hold the zero time (year 1)
// that stored records use for "never", so an instant is kept as seconds plus nanoseconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Time {
  // Seconds from 1970-01-01T00:00:00Z to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  // Seconds since the Unix epoch; the default is the zero time.
  int64_t unix_sec = kZeroUnixSeconds;
  // Always in [0, 1e9).
  int32_t nsec = 0;
  // Offset of the zone the time is shown in, seconds east of UTC. Does not change the instant.
  int32_t utc_offset_sec = 0;

  // The current time in the local zone.
  static Time Now();
  // The instant in UTC.
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);
  // sec and nsec are normalised (nsec may be negative or above a second); UTC.
  static Time Unix(int64_t sec, int64_t nsec);

  // The instant as a time point, clamped to the range the clock can hold.
  std::chrono::system_clock::time_point ToTimePoint() const;
  // Nanoseconds since the epoch, saturated at the int64 limits.
  int64_t UnixNano() const;

  bool IsZero() const { return unix_sec == kZeroUnixSeconds && nsec == 0; }

  // Saturates rather than wrapping.
  Time Add(std::chrono::nanoseconds d) const;
  // this - other, saturated at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  Time UTC() const;
  // The same instant in the local zone of that instant (localtime_r's tm_gmtoff).
  Time Local() const;
  Time WithOffset(int32_t utc_offset_sec) const;

  struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
    int hour, minute, second;
    int32_t nsec;
  };
  // The calendar fields in the time's own offset.
  Civil ToCivil() const;
  // The instant of the calendar fields read in the given offset. Fields out of range are
  // normalised (month 13 is January of the next year).
  static Time FromCivil(const Civil& c, int32_t utc_offset_sec);

  // "2006-01-02T15:04:05.999999999Z07:00": up to nine fraction digits with trailing zeros
  // dropped, "Z" for offset 0, else +hh:mm.
  std::string FormatRFC3339Nano() const;
  // The same without the fraction.
  std::string FormatRFC3339() const;
  // Accepts "Z" or any +hh:mm / -hh:mm offset and any number (1..9) of fraction digits; lower-case
  // "t" and "z" too. The result keeps the offset it was written in.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Comparisons are of the instant; the offset it is shown in does not count.
  bool Equal(const Time& other) const { return unix_sec == other.unix_sec && nsec == other.nsec; }
  bool Before(const Time& other) const { return *this < other; }
  bool After(const Time& other) const { return other < *this; }
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_sec <=> b.unix_sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }

  // For %v: the RFC 3339 text with nanoseconds.
  std::string ToString() const { return FormatRFC3339Nano(); }
};

// Offset east of UTC of the local zone at that instant, 0 when it cannot be found.
int32_t LocalOffsetAt(int64_t unix_sec);

}  // namespace base
