/*
 * Pins down the text Marshal writes and the input Unmarshal accepts, using two small records that
 * describe their own fields. Each Schema pairs JSON keys with member pointers, and Rec gathers the
 * kinds of field under test, from integers of several widths to tables and a nested record. Output
 * is compared as text. Decoding runs on fresh records and on filled ones, since what a target
 * already holds affects the result.
 */
#include "pkg/core/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::codec {
namespace {

// Serves both as a table value and as a directly nested record. Member order matters: the tests
// fill it with braces, so {"x", 1} sets A and then B.
struct Inner {
  std::string A;
  int64_t B = 0;
  static const std::vector<Field<Inner>>& Schema() {
    static const std::vector<Field<Inner>> f = {Member<Inner>("A", &Inner::A),
                                                Member<Inner>("B", &Inner::B)};
    return f;
  }
};

struct Rec {
  std::string Name;
  int64_t Count = 0;
  uint16_t Small = 0;
  uint64_t Big = 0;
  bool On = false;
  std::string Blob;
  std::vector<std::string> Tags;
  Table<int, int> Views;
  Table<std::string, Inner> Items;
  Inner Nested;
  std::string Skip;
  static const std::vector<Field<Rec>>& Schema() {
    // Encoding follows this order, so moving an entry breaks the literal expected in the first
    // test. Skip is empty there and, being marked kOmitEmpty, does not appear in the output.
    static const std::vector<Field<Rec>> f = {
        Member<Rec>("Name", &Rec::Name),
        Member<Rec>("Count", &Rec::Count),
        Member<Rec>("Small", &Rec::Small),
        Member<Rec>("Big", &Rec::Big),
        Member<Rec>("On", &Rec::On),
        Member<Rec>("Blob", &Rec::Blob, kBase64),
        Member<Rec>("Tags", &Rec::Tags),
        Member<Rec>("Views", &Rec::Views),
        Member<Rec>("Items", &Rec::Items),
        Member<Rec>("Nested", &Rec::Nested),
        Member<Rec>("Skip", &Rec::Skip, kOmitEmpty),
    };
    return f;
  }
};

TEST(CodecTest, EncodesFieldOrderAndMapKeysInByteOrder) {
  Rec r;
  r.Name = "a<b>&c";
  r.Count = -3;
  // The explicit length keeps the leading zero byte, which would end a plain C string. The two
  // bytes 00 ff become AP8= in base64.
  r.Blob = std::string("\x00\xff", 2);
  // Keys are ordered as text, not as numbers: "10" comes before "2" because '1' sorts before '2'.
  r.Views = {{2, 2}, {10, 1}, {1, 5}};
  r.Items = {{"b", {"x", 1}}, {"a", {"y", 2}}};
  auto res = Marshal(r);
  ASSERT_EQ(res.err, nullptr);
  EXPECT_EQ(res.value,
            R"({"Name":"a\u003cb\u003e\u0026c","Count":-3,"Small":0,"Big":0,"On":false,)"
            R"("Blob":"AP8=","Tags":[],"Views":{"1":5,"10":1,"2":2},)"
            R"("Items":{"a":{"A":"y","B":2},"b":{"A":"x","B":1}},"Nested":{"A":"","B":0}})");
}

TEST(CodecTest, AbsentAndEmptyTablesDiffer) {
  Rec r;
  EXPECT_NE(Marshal(r).value.find(R"("Views":null)"), std::string::npos);
  r.Views.SetEmpty();
  EXPECT_NE(Marshal(r).value.find(R"("Views":{})"), std::string::npos);
}

TEST(CodecTest, StrictNumbersAndTypes) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The limits sit on both sides of each type's edge: 65535 fits Small and 65536 does not. 1e2 is
  // refused although it equals 100, and AP8 is refused because its base64 padding is missing.
  const Case cases[] = {
      {R"({"Count":1.9})", false},
      {R"({"Count":1e2})", false},
      {R"({"Count":9223372036854775807})", true},
      {R"({"Count":9223372036854775808})", false},
      {R"({"Count":-9223372036854775808})", true},
      {R"({"Big":-5})", false},
      {R"({"Big":18446744073709551615})", true},
      {R"({"Big":18446744073709551616})", false},
      {R"({"Small":65535})", true},
      {R"({"Small":65536})", false},
      {R"({"Small":-1})", false},
      {R"({"Name":5})", false},
      {R"({"On":"true"})", false},
      {R"({"On":1})", false},
      {R"({"Blob":"AP8"})", false},
      {R"({"Blob":5})", false},
      {R"({"Views":{"x":1}})", false},
      {R"({"Views":[1]})", false},
      {R"({"Tags":"a"})", false},
      {R"({"Nested":"a"})", false},
      {R"([])", false},
      {R"({"Unknown":{"deep":[1,2]}})", true},
      {R"(null)", true},
  };
  for (const Case& c : cases) {
    Rec r;
    EXPECT_EQ(Unmarshal(c.json, &r) == nullptr, c.ok) << c.json;
  }
}

TEST(CodecTest, KeysMatchExactlyThenCaseInsensitively) {
  Rec r;
  ASSERT_EQ(Unmarshal(R"({"name":"lower","COUNT":7,"nested":{"a":"x"}})", &r), nullptr);
  EXPECT_EQ(r.Name, "lower");
  EXPECT_EQ(r.Count, 7);
  EXPECT_EQ(r.Nested.A, "x");
  // The later key wins, exact or folded.
  ASSERT_EQ(Unmarshal(R"({"Name":"exact","NAME":"folded"})", &r), nullptr);
  EXPECT_EQ(r.Name, "folded");
}

TEST(CodecTest, DecodingOverKeepsScalarsAndReplacesContainers) {
  Rec r;
  r.Name = "kept";
  r.Count = 4;
  r.Nested = {"n", 9};
  r.Views = {{1, 1}, {2, 2}};
  r.Items = {{"old", {"o", 1}}};
  r.Tags = {"t"};
  r.Blob = "b";
  // Null does not mean the same for every kind: Name and Nested keep their values, while Tags and
  // Blob are cleared.
  ASSERT_EQ(Unmarshal(R"({"Name":null,"Nested":null,"Views":{"3":3},"Items":{"new":{"B":5}},)"
                      R"("Tags":null,"Blob":null})",
                      &r),
            nullptr);
  EXPECT_EQ(r.Name, "kept");
  EXPECT_EQ(r.Count, 4);
  EXPECT_EQ(r.Nested.A, "n");
  // No stale entries survive a decoded container.
  EXPECT_EQ(r.Views, (Table<int, int>{{3, 3}}));
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items.count("old"), 0u);
  // The entry gave only B, so A has its default.
  EXPECT_EQ(r.Items["new"].A, "");
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_TRUE(r.Blob.empty());
  ASSERT_EQ(Unmarshal(R"({"Views":null})", &r), nullptr);
  EXPECT_TRUE(r.Views.IsNil());
}

TEST(CodecTest, ErrorsNeverQuoteTheInput) {
  const std::string secret = "s3cr3t-pa55";
  // The secret stands in turn before a syntax error, in a number's place, in bad base64 and as a
  // table key that is no integer.
  const std::string inputs[] = {
      R"({"Name":")" + secret + R"(" trailing)",
      R"({"Count":")" + secret + R"("})",
      R"({"Blob":")" + secret + R"("})",
      R"({"Views":{")" + secret + R"(":1}})",
  };
  for (const std::string& in : inputs) {
    Rec r;
    base::Error err = Unmarshal(in, &r);
    ASSERT_NE(err, nullptr) << in;
    EXPECT_EQ(err->Text().find(secret), std::string::npos) << err->Text();
  }
}

TEST(CodecTest, InvalidUtf8IsReplacedOnEncode) {
  Rec r;
  r.Name = "a\xff";
  auto res = Marshal(r);
  ASSERT_EQ(res.err, nullptr);
  // The byte ff cannot occur in UTF-8, so U+FFFD, the bytes ef bf bd, takes its place and encoding
  // still succeeds.
  EXPECT_NE(res.value.find("a\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
}  // namespace core::codec
