/*
 * Checks the number and boolean parsers for both halves of their result, the value and the error
 * text. A table covers the accepted forms of ParseInt at 64 bits. The later tests cover narrow
 * widths, unsigned input, Atoi and ParseBool, and look through the wrapping error with Is where
 * the reason alone matters.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

// Taken from numeric_limits because the minimum cannot be written as a plain literal: the minus
// would apply to 9223372036854775808, which does not fit int64_t.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(StrconvTest, ParseIntForms) {
  struct Case {
    std::string in;
    int base;
    int64_t want;
    std::string err;  // empty: success
  };
  // A syntax error expects the value 0, but a range error expects the nearest limit, so a caller
  // may still use the clamped number. The same text can differ by base: "1_000" is refused in base
  // 10 and is 1000 in base 0.
  const Case cases[] = {
      {"3260", 10, 3260, ""},
      {"-1", 10, -1, ""},
      {"+7", 10, 7, ""},
      {"9223372036854775807", 10, kMax, ""},
      {"-9223372036854775808", 10, kMin, ""},
      {"9223372036854775808", 10, kMax,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 10, kMin,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"3260\n", 10, 0, "strconv.ParseInt: parsing \"3260\\n\": invalid syntax"},
      {" 1", 10, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"", 10, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 10, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"0x1f", 10, 0, "strconv.ParseInt: parsing \"0x1f\": invalid syntax"},
      {"1_000", 10, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      // Base 0 takes the base from the prefix.
      {"0x1f", 0, 31, ""},
      {"-0X10", 0, -16, ""},
      {"017", 0, 15, ""},
      {"0o17", 0, 15, ""},
      {"0b101", 0, 5, ""},
      {"0", 0, 0, ""},
      {"1_000", 0, 1000, ""},
      {"0x_1f", 0, 31, ""},
      {"1__0", 0, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", 0, 0, "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"1_", 0, 0, "strconv.ParseInt: parsing \"1_\": invalid syntax"},
      {"08", 0, 0, "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", 0, 0, "strconv.ParseInt: parsing \"0x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // Names the input and base in a failure, since the checks below are the same lines for each
    // row.
    SCOPED_TRACE(c.in + " base " + std::to_string(c.base));
    auto [v, err] = ParseInt(c.in, c.base);
    EXPECT_EQ(v, c.want);
    // A success has a null error, for which ErrText gives "<nil>"; the table writes that as an
    // empty string.
    EXPECT_EQ(ErrText(err), c.err.empty() ? "<nil>" : c.err);
  }
}

TEST(StrconvTest, NarrowWidthsAndUnsigned) {
  // Eight bits run from -128 to 127, so each limit is tested together with its neighbour just
  // outside.
  EXPECT_EQ(ParseInt("127", 10, 8).value, 127);
  EXPECT_TRUE(Is(ParseInt("128", 10, 8).err, ErrRange));
  EXPECT_EQ(ParseInt("-128", 10, 8).value, -128);
  EXPECT_TRUE(Is(ParseInt("-129", 10, 8).err, ErrRange));

  EXPECT_EQ(ParseUint("18446744073709551615", 10).value, std::numeric_limits<uint64_t>::max());
  // One more than the largest uint64_t. The value is held at the maximum instead of wrapping to 0.
  auto over = ParseUint("18446744073709551616", 10);
  EXPECT_TRUE(Is(over.err, ErrRange));
  EXPECT_EQ(over.value, std::numeric_limits<uint64_t>::max());
  // ParseUint strips no sign, so '-' and '+' are refused as characters that are not digits.
  EXPECT_EQ(ErrText(ParseUint("-1", 0).err), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_TRUE(Is(ParseUint("+1", 10).err, ErrSyntax));
  EXPECT_EQ(ParseUint("0xff", 0).value, 255u);
}

TEST(StrconvTest, AtoiAndBool) {
  EXPECT_EQ(Atoi("42").value, 42);
  EXPECT_EQ(ErrText(Atoi("42\n").err), "strconv.Atoi: parsing \"42\\n\": invalid syntax");
  // This number is too big even for uint64_t, so the overflow is found while reading digits and
  // not in the later signed comparison. The text must name Atoi alone, with no trace of ParseInt.
  EXPECT_EQ(ErrText(Atoi("99999999999999999999").err),
            "strconv.Atoi: parsing \"99999999999999999999\": value out of range");
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t).value, true) << t;
    EXPECT_EQ(ParseBool(t).err, nullptr) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f).value, false) << f;
    EXPECT_EQ(ParseBool(f).err, nullptr) << f;
  }
  EXPECT_EQ(ErrText(ParseBool("yes").err), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace base
