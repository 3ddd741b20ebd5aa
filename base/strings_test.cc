/*
 * Checks splitting, trimming and UTF-8 encoding, mostly at the edges: empty input, input that is
 * all white space, and the first and last code point of each encoded length.
 */
#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Fields, SplitsAroundRunsOfWhiteSpace) {
  EXPECT_THAT(Fields(""), IsEmpty());
  EXPECT_THAT(Fields(" \t\n "), IsEmpty());
  EXPECT_THAT(Fields("add_device v1 filename=/dev/x"),
              ElementsAre("add_device", "v1", "filename=/dev/x"));
  // Mixed blanks and tabs count as one separator, and the ends add no empty fields.
  EXPECT_THAT(Fields("  joe \t s3cret\n"), ElementsAre("joe", "s3cret"));
  EXPECT_THAT(Fields("a\vb\fc\rd"), ElementsAre("a", "b", "c", "d"));
}

TEST(Trim, CutsOnlyBothEnds) {
  struct Case {
    // Holds the input, then what TrimSpace and Trim with "[]" should leave. In "[[fe80::1]]:3260"
    // the closing brackets stay because the text ends in a digit.
    std::string_view in, space, brackets;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n", "", " \t\n"},
      {"  iqn.x \n", "iqn.x", "  iqn.x \n"},
      {"[12]", "[12]", "12"},
      {"[[fe80::1]]:3260", "[[fe80::1]]:3260", "fe80::1]]:3260"},
      {"a b", "a b", "a b"},
      {"[]", "[]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(Trim(c.in, "[]"), c.brackets) << c.in;
  }
}

TEST(AppendRune, EncodesEachLengthAndReplacesWhatIsNoCodePoint) {
  struct Case {
    char32_t r;
    std::string_view utf8;
  };
  // The NUL row passes a length, since a view made from the literal alone would be empty.
  const Case cases[] = {
      {0, std::string_view("\0", 1)},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // surrogates are no code points
      {0xDFFF, "\xEF\xBF\xBD"},
      {0xE000, "\xEE\x80\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},  // a negative int converted
  };
  for (const Case& c : cases) {
    // Starts with text in it to show that AppendRune adds and does not overwrite.
    std::string out = "x";
    AppendRune(out, c.r);
    EXPECT_EQ(out, "x" + std::string(c.utf8)) << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace base
