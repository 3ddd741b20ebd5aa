/*
 * Checks the base64 codec from three sides: fixed texts in both alphabets, round trips of
 * pseudo-random bytes at lengths 0 to 69, and malformed texts paired with the exact offset the
 * error must name. The lengths cover all three remainders modulo 3, and so each form of padding.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace base {
namespace {

TEST(Base64Test, KnownTexts) {
  struct {
    // A std::string, because the rows with zero bytes need an explicit length.
    std::string data;
    // The two texts differ only for the values 62 and 63: fb ff bf splits into 62, 63, 62, 63.
    const char* std_text;
    const char* url_text;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA="},
      {std::string("\x03\xef\xff\xf9", 4), "A+//+Q==", "A-__-Q=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.std_text);
    EXPECT_EQ(Base64URLEncode(c.data), c.url_text);
    auto std_decoded = Base64Decode(c.std_text);
    ASSERT_TRUE(std_decoded.ok()) << c.std_text << ": " << ErrText(std_decoded.err);
    EXPECT_EQ(std_decoded.value, c.data);
    auto url_decoded = Base64URLDecode(c.url_text);
    ASSERT_TRUE(url_decoded.ok()) << c.url_text << ": " << ErrText(url_decoded.err);
    EXPECT_EQ(url_decoded.value, c.data);
  }
  // The vector overload: fb ff splits into 62, 63 and 60, the last being 1111 filled up with two
  // zero bits.
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(Base64EncodedLen(0), 0u);
  EXPECT_EQ(Base64EncodedLen(4), 8u);
}

TEST(Base64Test, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 70; n++) {
    std::string data(n, '\0');
    // Keeps the low 8 bits, so bytes above 0x7F occur and exercise the unsigned casts in the
    // codec.
    for (char& c : data) c = static_cast<char>(rng());
    for (auto alphabet : {Base64Alphabet::kStd, Base64Alphabet::kURL}) {
      std::string text = Base64Encode(data, alphabet);
      EXPECT_EQ(text.size(), Base64EncodedLen(n));
      auto back = Base64Decode(text, alphabet);
      ASSERT_TRUE(back.ok()) << ErrText(back.err);
      EXPECT_EQ(back.value, data);
    }
  }
}

TEST(Base64Test, RejectsMalformedText) {
  struct {
    const char* text;
    Base64Alphabet alphabet;
    // Zero-based, and equal to the text's length when the text ends too soon.
    int bad_byte;
  } cases[] = {
      {"Zg", Base64Alphabet::kStd, 2},    // no padding
      {"Zg=", Base64Alphabet::kStd, 3},   // short padding
      {"Zm9", Base64Alphabet::kStd, 3},   // cut short
      {"Z===", Base64Alphabet::kStd, 1},  // one character of data
      {"====", Base64Alphabet::kStd, 0},
      {"Zg==Zg==", Base64Alphabet::kStd, 4},  // data after padding
      {"Zg=a", Base64Alphabet::kStd, 3},
      {"Zm9v\nYmFy", Base64Alphabet::kStd, 4},  // line break
      {"Zm 9", Base64Alphabet::kStd, 2},
      {"-_-_", Base64Alphabet::kStd, 0},  // other alphabet
      {"+/+/", Base64Alphabet::kURL, 0},
      {"Zh==", Base64Alphabet::kStd, 1},  // bits after the last byte
      {"Zm9=", Base64Alphabet::kStd, 2},
      {"Zm\xc3\xa9", Base64Alphabet::kStd, 2},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text, c.alphabet);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(ErrText(got.err), "illegal base64 data at input byte " + std::to_string(c.bad_byte))
        << c.text;
    // Holds even after good quanta: "Zm9v\nYmFy" has already yielded "foo" when byte 4 fails.
    EXPECT_EQ(got.value, "");
  }
}

}  // namespace
}  // namespace base
