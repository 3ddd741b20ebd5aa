/*
 * Reads integers and booleans from text and returns a value together with an error. ParseInt and
 * ParseUint both rely on ParseMagnitude, which handles prefixes, digits and overflow and knows
 * nothing of signs. It returns a bare reason, which the callers wrap through Fail with their own
 * name and the full input. Atoi takes the reason out of ParseInt's error and wraps it again under
 * its own name.
 */
#include "base/strconv.h"

#include <limits>

#include "base/sprintf.h"

namespace base {

// The parsers compare these by pointer, as in err == ErrRange, so the object itself must be passed
// on. A new error with the same text would not match.
const Error ErrSyntax = NewError("invalid syntax");
const Error ErrRange = NewError("value out of range");

std::string NumError::Text() const {
  // %q keeps odd input visible on one line: a trailing newline shows as \n inside the quotes.
  return Sprintf("strconv.%s: parsing %q: %v", func, num, err);
}

namespace {

Error Fail(std::string_view func, std::string_view s, const Error& why) {
  // Copies both views, so the error stays valid after the caller's buffer is gone.
  return std::make_shared<NumError>(std::string(func), std::string(s), why);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the highest base, 36, so the caller's d >= base test refuses the character without
  // a separate check.
  return 99;
}

// Underscores must sit between digits (a base prefix counts as a digit), as with literals.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "0X" is taken like "0x".
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      hex = p == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses an underscore at the start or after another one, as in "_1" and "1__0". "0x_1f"
      // passes because the prefix has set saw to '0'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of s (no sign) in base (0: from the prefix), capped at max.
Error ParseMagnitude(std::string_view s, int base, uint64_t max, uint64_t* out) {
  // s loses its prefix below, but UnderscoresOK needs it: "0x_1f" cut to "_1f" would be refused.
  const std::string_view whole = s;
  if (s.empty()) return ErrSyntax;
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      char p = s.size() >= 2 ? static_cast<char>(s[1] | 0x20) : 0;
      // Wants at least one character after the prefix. A bare "0x" drops to the octal branch,
      // where 'x' is no digit and gives ErrSyntax.
      if (s.size() >= 3 && p == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && p == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && p == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        // The text was just "0", with nothing left for the loop to read.
        if (s.empty()) {
          *out = 0;
          return nullptr;
        }
      }
    }
  } else if (base < 2 || base > 36) {
    return NewError(Sprintf("invalid base %d", base));
  }
  bool underscores = false;
  uint64_t n = 0;
  bool range = false;
  for (char c : s) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return ErrSyntax;
    // Goes on checking characters after an overflow, so a bad one later in the text still gives
    // ErrSyntax instead of ErrRange.
    if (range) continue;
    // With max 255 and base 10, n = 25 accepts a 5, since (255 - 5) / 10 is 25, but not a 6, since
    // 249 / 10 is 24. 256 is thus caught before the multiplication.
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      n = max;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoresOK(whole)) return ErrSyntax;
  *out = n;
  return range ? ErrRange : nullptr;
}

uint64_t MaxMagnitude(int bits) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. 8 bits give 255.
  return bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  uint64_t n = 0;
  if (auto err = ParseMagnitude(s, base, MaxMagnitude(bits), &n)) {
    return {err == ErrRange ? n : 0, Fail("ParseUint", s, err)};
  }
  return {n, nullptr};
}

Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // For 8 bits this is 128: -128 fits and 128 does not, so the two signs are compared differently
  // below.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min|; max is one less
  uint64_t n = 0;
  // Parsed with the full 64-bit cap because the real limit depends on the sign.
  Error err = ParseMagnitude(digits, base, std::numeric_limits<uint64_t>::max(), &n);
  if (err && err != ErrRange) return {0, Fail("ParseInt", s, err)};
  if (err == ErrRange || (!negative && n >= cutoff) || (negative && n > cutoff)) {
    // Reaches the minimum without negating a value that int64_t may not hold; for 8 bits, -127 - 1
    // is -128.
    int64_t limit = negative ? -static_cast<int64_t>(cutoff - 1) - 1
                             : static_cast<int64_t>(cutoff - 1);
    return {limit, Fail("ParseInt", s, ErrRange)};
  }
  if (negative) return {n == cutoff ? -static_cast<int64_t>(cutoff - 1) - 1 : -static_cast<int64_t>(n), nullptr};
  return {static_cast<int64_t>(n), nullptr};
}

Result<int64_t> Atoi(std::string_view s) {
  auto res = ParseInt(s, 10, 64);
  if (res.err) {
    // The cast holds because ParseInt makes its errors through Fail, so they are NumErrors.
    // Wrapping the inner reason keeps "ParseInt" out of the text.
    auto ne = std::static_pointer_cast<const NumError>(res.err);
    return {res.value, Fail("Atoi", s, ne->err)};
  }
  return res;
}

Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return {true, nullptr};
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return {false, nullptr};
  }
  return {false, Fail("ParseBool", s, ErrSyntax)};
}

}  // namespace base
