/*
 * Compares the output of Sprintf, Quote, Errorf and Arg::Format with exact expected texts. Most
 * tests build a table of Case rows, so the formatting runs while the table is being built, and
 * CheckAll then compares the finished strings. The small record types and the enum give the
 * formatter values with one text form, with two, or with a type that is known at run time. The
 * tests share no changing state, so their order does not matter.
 */
#include "base/sprintf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// A record with two text forms. The rows below expect ToString under %v and %s, and ToStringPlus
// under %+v: {"v1", 7} gives "{v1 7}" and "{Id:v1 Size:7}".
struct Volume {
  std::string id;
  int size;
  std::string ToString() const { return "{" + id + " " + std::to_string(size) + "}"; }
  std::string ToStringPlus() const { return "{Id:" + id + " Size:" + std::to_string(size) + "}"; }
};

// Has no ToStringPlus, so %+v must fall back to ToString. The row that formats it expects "plain".
struct Plain {
  std::string ToString() const { return "plain"; }
};

// Under %d the enum prints its number, 23, while %T prints its type name, base.Code.
enum class Code : int64_t { kBusy = 23 };

// Each case formats one value; a table keeps Go's expected texts side by side.
struct Case {
  // Already formatted when the row is stored, so a crash inside Sprintf stops the test before
  // CheckAll has compared anything.
  std::string got;
  std::string want;
};

// Uses EXPECT_EQ, so one wrong row does not hide the later ones. A failure is reported at the line
// inside this helper, which makes the printed index the way back to the row. It counts from zero:
// "case 3" is the fourth row.
void CheckAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

// Width and precision count characters, while %x works on bytes. "é" is two bytes but gets four
// spaces to fill a width of 5, and "%.2s" keeps two whole characters of "日本語", which are six
// bytes.
TEST(SprintfTest, Strings) {
  // The hex flags combine: '#' alone puts one 0x before the whole text, a space alone separates
  // the bytes, and both together give each byte its own 0x, as in "0x61 0x62".
  CheckAll({
      {Sprintf("%s", "abc"), "abc"},
      {Sprintf("%v", std::string("abc")), "abc"},
      {Sprintf("[%-16s]", "vol1"), "[vol1            ]"},
      {Sprintf("[%5s]", "ab"), "[   ab]"},
      {Sprintf("[%-5s|%5s]", "é", "日本"), "[é    |   日本]"},  // width counts characters
      {Sprintf("%.2s", "日本語"), "日本"},
      {Sprintf("%x", "hi\xff"), "6869ff"},
      {Sprintf("%X", "hi"), "6869"},
      {Sprintf("% x", "abc"), "61 62 63"},
      {Sprintf("%#x", "ab"), "0x6162"},
      {Sprintf("%# x", "ab"), "0x61 0x62"},
      {Sprintf("%8x|", "ab"), "    6162|"},
      {Sprintf("%x", ""), ""},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), ""},
      {Sprintf("no verbs"), "no verbs"},
      {Sprintf("100%% done %s", "x"), "100% done x"},
  });
}

TEST(SprintfTest, Quoting) {
  // Some inputs are written with care. The string with a NUL passes its length, 7, because a plain
  // literal would end at the NUL. The no-break space literal is split before "b" because b is a
  // hex digit and would be read as part of the \xa0 escape.
  CheckAll({
      {Sprintf("%q", "plain"), "\"plain\""},
      {Sprintf("%q", ""), "\"\""},
      {Sprintf("%q", "a\"b\\c"), "\"a\\\"b\\\\c\""},
      {Sprintf("%q", "\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {Sprintf("%q", std::string("nul\0end", 7)), "\"nul\\x00end\""},
      {Sprintf("%q", "\x1b[0m\x7f"), "\"\\x1b[0m\\x7f\""},
      {Sprintf("%q", "héllo 日本 😀"), "\"héllo 日本 😀\""},
      {Sprintf("%q", "bad\xff\xfe utf8"), "\"bad\\xff\\xfe utf8\""},
      {Sprintf("%q", "\xe6\x97"), "\"\\xe6\\x97\""},           // cut short
      {Sprintf("%q", "\xc0\xaf"), "\"\\xc0\\xaf\""},           // overlong
      {Sprintf("%q", "\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},  // surrogate
      {Sprintf("%q", "\xc2\x85"), "\"\\u0085\""},              // C1 control
      {Sprintf("%q",
               "a\xc2\xa0"
               "b"),
       "\"a\\u00a0b\""},                               // no-break space
      {Sprintf("%q", "\xe2\x80\x8b"), "\"\\u200b\""},  // zero-width space
      {Sprintf("%q", "\xef\xbb\xbf"), "\"\\ufeff\""},
      {Sprintf("%q", "\xf3\xb0\x80\x80"), "\"\\U000f0000\""},  // private use plane
      {Sprintf("%+q", "é"), "\"\\u00e9\""},
      {Sprintf("%#q", "raw\"text"), "`raw\"text`"},
      {Sprintf("%#q", "back`quote"), "\"back`quote\""},
      {Sprintf("%.3q", "abcdef"), "\"abc\""},
      {Sprintf("%8q", "ab"), "    \"ab\""},
      {Sprintf("%q", std::vector<std::string>{"a b", "c"}), "[\"a b\" \"c\"]"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", 0x65e5), "'日'"},
      {Sprintf("%q", '\''), "'\\''"},
      {Sprintf("%q", '"'), "'\"'"},
      {Sprintf("%q", '\n'), "'\\n'"},
      {Sprintf("%q", 0x110000), "'�'"},
      {Quote("a\tb"), "\"a\\tb\""},
  });
}

// Zero padding counts the sign in the width, so -42 in "%05d" is "-0042". A precision sets the
// least number of digits and turns zero padding off: 7 in "%08.3d" is "007" after five spaces.
// With precision 0 the value 0 prints no digits.
TEST(SprintfTest, Integers) {
  // The extremes catch a wrong sign step: INT64_MIN has no positive int64_t counterpart, and
  // UINT64_MAX read as signed would be -1. The plus flag gives a sign with %d but not with %v,
  // where it selects the detailed form instead.
  CheckAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%v", int64_t{INT64_MIN}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{UINT64_MAX}), "18446744073709551615"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%+v", 5), "5"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%08.3d", 7), "     007"},
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("%016x", uint64_t{0xdeadbeef}), "00000000deadbeef"},
      {Sprintf("6%031x", uint64_t{0x1234}), "60000000000000000000000000001234"},
      {Sprintf("0x%x", 10), "0xa"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%#x", 255), "0xff"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%o %#o %O", 8, 8, 8), "10 010 0o10"},
      {Sprintf("%b", 5), "101"},
      {Sprintf("%c%c", 'A', 0x65e5), "A日"},
      {Sprintf("%U %#U", 0x41, 0x65e5), "U+0041 U+65E5 '日'"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("%d", Code::kBusy), "23"},
      {Sprintf("%v", 'a'), "97"},
  });
}

TEST(SprintfTest, FloatsAndBools) {
  // The pairs around the exponent form mark where it starts: 123456.0 stays plain and 1e6 does
  // not, 0.0001 stays plain and 1.5e-5 does not. NaN is padded with spaces even when the zero flag
  // is given.
  CheckAll({
      {Sprintf("%f", 10.0), "10.000000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%8.2f|%-8.2f|", 3.14159, 3.14159), "    3.14|3.14    |"},
      {Sprintf("%08.2f", -3.5), "-0003.50"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("%e", 123456.0), "1.234560e+05"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1.5e-5), "1.5e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%g", 100000000.0), "1e+08"},
      {Sprintf("%.3g", 3.14159), "3.14"},
      {Sprintf("%v %f", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity()),
       "+Inf -Inf"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%05v", std::nan("")), "  NaN"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%6t|", true), "  true|"},
  });
  // The widest fixed text a double has still fits.
  std::string huge = Sprintf("%.300f", 1e308);
  // 1e308 has 309 digits before the point, then come the point and 300 decimals, 610 characters in
  // all.
  EXPECT_EQ(huge.size(), 309u + 1 + 300);
  // Looks at the leading digits alone, because the double nearest to 1e308 is not exactly that
  // power of ten and its later digits are not all zeros.
  EXPECT_EQ(huge.substr(0, 4), "1000");
}

// The verb and its width go to each element, so "%3d" on {1, 2} pads both numbers inside the
// brackets. A vector of uint8_t is a list under %v but a run of bytes under %s and %x. Pointers to
// records, raw or smart, print the record, and a null one prints "<nil>".
TEST(SprintfTest, ErrorsListsMapsAndRecords) {
  Error err = NewError("disk full");
  // Declared with its concrete type, not as Error, so the row also covers a shared pointer to a
  // derived error. Errno 2 supplies the "no such file or directory" text.
  std::shared_ptr<const PathError> path_err =
      std::make_shared<PathError>("open", "/x", ErrnoError(2));
  Volume vol{"v1", 7};
  // An empty Error is ordinary output under %v but a mismatch under %s, which gives "%!s(<nil>)".
  // A set error under %d is also a mismatch, and the text then names its dynamic type and its
  // message.
  CheckAll({
      {Sprintf("%v", err), "disk full"},
      {Sprintf("%s", err), "disk full"},
      {Sprintf("%+v", err), "disk full"},
      {Sprintf("%q", err), "\"disk full\""},
      {Sprintf("%v", path_err), "open /x: no such file or directory"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", Error()), "%!s(<nil>)"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%d", err), "%!d(*base.PlainError=disk full)"},
      {Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {Sprintf("%d", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]"},
      {Sprintf("%v", std::set<std::string>{"b", "a"}), "[a b]"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
      {Sprintf("%s|%x", std::vector<uint8_t>{'h', 'i'}, std::vector<uint8_t>{1, 255}), "hi|01ff"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", vol), "{v1 7}"},
      {Sprintf("%+v", vol), "{Id:v1 Size:7}"},
      {Sprintf("%s", vol), "{v1 7}"},
      {Sprintf("[%+v]", std::map<std::string, Volume>{{"v1", vol}}), "[map[v1:{Id:v1 Size:7}]]"},
      {Sprintf("%+v", Plain{}), "plain"},
      {Sprintf("%v", std::vector<Volume>{vol, vol}), "[{v1 7} {v1 7}]"},
      {Sprintf("%v", &vol), "{v1 7}"},
      {Sprintf("%v", static_cast<const Volume*>(nullptr)), "<nil>"},
      {Sprintf("%v", std::make_unique<Volume>(vol)), "{v1 7}"},
      {Sprintf("%+v", std::make_shared<const Volume>(vol)), "{Id:v1 Size:7}"},
      {Sprintf("%v", std::map<int, const Volume*>{{1, &vol}, {2, nullptr}}),
       "map[1:{v1 7} 2:<nil>]"},
  });
}

TEST(SprintfTest, PointersDurationsAndTypes) {
  // Exists for its address, which changes between runs. The row that uses it therefore checks just
  // the start of the text and turns the answer into "ok" or "bad".
  int x = 0;
  // A made-up address that is printed and not dereferenced. Being fixed, it allows exact texts:
  // 0xc000ab10 is 3221269264 in decimal.
  const void* p = reinterpret_cast<const void*>(uintptr_t{0xc000ab10});
  Volume vol{"v1", 7};
  // The address of vol is not known beforehand, so its expected text is made here. 32 bytes are
  // enough: "0x", up to 16 hex digits and the closing NUL take 19.
  char want_vol[32];
  std::snprintf(want_vol, sizeof want_vol, "0x%lx", reinterpret_cast<unsigned long>(&vol));
  // A duration starts at its largest unit and keeps zero units in between, so two hours and three
  // seconds is "2h0m3s". Below a second it moves to ms, µs or ns. Under %d it is a count of
  // nanoseconds, whatever unit it was built from: 2s gives 2000000000.
  CheckAll({
      {Sprintf("%p", p), "0xc000ab10"},
      {Sprintf("%#p", p), "c000ab10"},
      {Sprintf("%v", p), "0xc000ab10"},
      {Sprintf("%p", static_cast<const void*>(nullptr)), "0x0"},
      {Sprintf("%x|%#x|%d", p, p, p), "c000ab10|0xc000ab10|3221269264"},
      {Sprintf("%v", static_cast<const void*>(nullptr)), "<nil>"},
      {Sprintf("%p", &vol), want_vol},
      {Sprintf("%s", static_cast<const void*>(&x)).rfind("%!s(unsafe.Pointer=0x", 0) == 0 ? "ok"
                                                                                          : "bad",
       "ok"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 90s), "1m30s"},
      {Sprintf("%v", std::chrono::hours(2) + 3s), "2h0m3s"},
      {Sprintf("%v", 1500us), "1.5ms"},
      {Sprintf("%v", 1500ns), "1.5µs"},
      {Sprintf("%v", 999ns), "999ns"},
      {Sprintf("%v", 0s), "0s"},
      {Sprintf("%v", -2500ms), "-2.5s"},
      {Sprintf("%d", 2s), "2000000000"},
      {Sprintf("%T", "s"), "string"},
      {Sprintf("%T", int64_t{1}), "int64"},
      {Sprintf("%T", true), "bool"},
      {Sprintf("%T", 1.0), "float64"},
      {Sprintf("%T", NewError("x")), "*base.PlainError"},
      {Sprintf("%T", Error()), "<nil>"},
      {Sprintf("%T", vol), "base.Volume"},
      {Sprintf("%T", &vol), "*base.Volume"},
      {Sprintf("%T", std::vector<std::string>{}), "[]string"},
      {Sprintf("%T", std::vector<Volume>{}), "[]base.Volume"},
      {Sprintf("%T", std::make_shared<Volume>(vol)), "*base.Volume"},
      {Sprintf("%T", std::map<std::string, int>{}), "map[string]int32"},
      {Sprintf("%T", Code::kBusy), "base.Code"},
      {Sprintf("%T", 2s), "time.Duration"},
  });
}

// A polymorphic record reports its dynamic type, as a queue of events needs for "%T".
struct Event {
  // Makes the type polymorphic. Without a virtual function the language keeps no run-time type,
  // and a pointer to Event could be reported as nothing but Event.
  virtual ~Event() = default;
};
// Adds no members; its type is the one thing that sets it apart from Event, and that is what %T
// has to find.
struct BecomeMaster : Event {};

TEST(SprintfTest, TypeOfPolymorphicRecordIsDynamic) {
  BecomeMaster ev;
  // The static type is const Event*, so the expected "*base.BecomeMaster" can come only from the
  // object itself. The const is not shown.
  const Event* base_ptr = &ev;
  EXPECT_EQ(Sprintf("event: %T", base_ptr), "event: *base.BecomeMaster");
}

// A wrong call still returns text, with the complaint placed inside it: the verb, then the type
// and value of the argument, as in "%!d(string=x)". Missing arguments are marked where they were
// due, surplus ones are listed at the end.
TEST(SprintfTest, Mismatches) {
  // A '*' takes its number from the argument before the value. If that is no integer,
  // "%!(BADWIDTH)" is written and the value still follows without a width. 2.25 is exact in
  // binary, so one decimal is a true tie and goes to the even digit, "2.2".
  CheckAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int32=5)"},
      {Sprintf("%t", 1), "%!t(int32=1)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%s", 1.5), "%!s(float64=1.5)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%s", "a", "x", 2), "a%!(EXTRA string=x, int32=2)"},
      {Sprintf("x", Error()), "x%!(EXTRA <nil>)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%z", 3), "%!z(int32=3)"},
      {Sprintf("%*d|", 5, 42), "   42|"},
      {Sprintf("%-*d|", 4, 7), "7   |"},
      {Sprintf("%.*f", 1, 2.25), "2.2"},
      {Sprintf("%*d", "w", 1), "%!(BADWIDTH)1"},
  });
}

TEST(SprintfTest, ErrorfAndFormat) {
  // The inner error is formatted with %v, so its message ends up in the new error's text.
  EXPECT_EQ(ErrText(Errorf("Failed to open %q: %v", "/etc/x", NewError("gone"))),
            "Failed to open \"/etc/x\": gone");
  // Shared by the three calls below and not cleared between them, which shows that Format appends.
  // "00042", "a" with two spaces of padding, and "e" join into the final text.
  std::string out;
  Arg(42).Format(out, "%05d");
  Arg("a").Format(out, "%-3s");
  Arg(NewError("e")).Format(out, "%+v");
  EXPECT_EQ(out, "00042a  e");
}

}  // namespace
}  // namespace base
