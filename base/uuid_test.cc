/*
 * Checks UUID text against fixed byte patterns, then random ids through a parse and format round
 * trip, malformed input, and the exit on a failing random source.
 */
#include "base/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(UUIDTest, TextSetsVersionAndVariant) {
  UUIDBytes ones;
  ones.fill(0xFF);
  EXPECT_EQ(UUIDv4Text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  UUIDBytes zeros{};
  EXPECT_EQ(UUIDv4Text(zeros), "00000000-0000-4000-8000-000000000000");
  UUIDBytes seq;
  // Multiplying by 17 gives 0x00, 0x11 up to 0xFF, so a misplaced byte is visible; only 0x66
  // changes, to 0x46.
  for (size_t i = 0; i < seq.size(); i++) seq[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(UUIDv4Text(seq), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(UUIDTest, NewUUIDIsCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string id = NewUUID();
    EXPECT_THAT(id, testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(seen.insert(id).second) << id;
    auto parsed = ParseUUID(id);
    ASSERT_TRUE(parsed.ok()) << ErrText(parsed.err);
    // The version and variant bits are already set, so formatting again changes nothing.
    EXPECT_EQ(UUIDv4Text(parsed.value), id);
  }
}

TEST(UUIDTest, ParseRejectsOtherForms) {
  auto upper = ParseUUID("00112233-4455-4677-8899-AABBCCDDEEFF");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper.value[15], 0xFF);
  // Several of these are 36 characters long, such as the braced one, so the length check alone
  // would let them through.
  for (const char* bad : {
           "",
           "00112233445546778899aabbccddeeff",
           "00112233-4455-4677-8899-aabbccddeef",
           "00112233-4455-4677-8899-aabbccddeefff",
           "0011223-34455-4677-8899-aabbccddeeff",
           "00112233-4455-4677-8899-aabbccddeefg",
           "{0112233-4455-4677-8899-aabbccddeef}",
           "00112233 4455 4677 8899 aabbccddeeff",
       }) {
    auto got = ParseUUID(bad);
    EXPECT_FALSE(got.ok()) << bad;
  }
  EXPECT_EQ(ErrText(ParseUUID("x").err), "invalid UUID \"x\"");
}

TEST(UUIDDeathTest, FailingRandomSourceEndsTheProcess) {
  // The exit happens in a child process, whose standard error is matched against the message.
  EXPECT_EXIT(NewUUID([](uint8_t*, size_t) { return false; }), testing::ExitedWithCode(2),
              "uuid: the random source failed");
}

}  // namespace
}  // namespace base
