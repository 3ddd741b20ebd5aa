/*
 * Packs texts with Compress and follows them through the zlib stage, the JSON stage and the
 * target's own UnmarshalJSON. The failure table checks that an error from either early stage
 * leaves the target untouched, and the last test pins both sides of the size limit.
 */
#include "tolmar2/pkg/tolmar/kvclient/kvclient.h"

#include <gtest/gtest.h>

#include "tolmar2/pkg/tolmar/proto/global_config.h"

namespace tolmar2::tolmar::kvclient {
namespace {

struct record {
  std::string seen;
  base::Error UnmarshalJSON(std::string_view text) {
    seen = std::string(text);
    return nullptr;
  }
};

TEST(Unmarshal, DecodesTheFirstValueOfACompressedText) {
  record r;
  ASSERT_EQ(Unmarshal(Compress(R"( {"a": [1, 2]} {"b": 3} trailing)"), r), nullptr);
  // The target gets the first value without its inner spaces; the second object and the stray word
  // after it cause no error.
  EXPECT_EQ(r.seen, R"({"a":[1,2]})");

  proto::GlobalConfig g;
  ASSERT_EQ(Unmarshal(Compress(R"({"capabilities":["basic"],"lockout_threshold":3})"), g), nullptr);
  EXPECT_EQ(g.LockoutThreshold, 3u);

  // A large text comes back whole.
  std::string big(100000, 'x');
  auto [text, err] = Decompress(Compress(big));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(text, big);
}

TEST(Unmarshal, Failures) {
  const std::string good = Compress(R"({"a":1})");
  struct Case {
    std::string name;
    std::string data;
  };
  // "truncated" cuts into the four-byte checksum that ends a zlib stream, and "corrupt" keeps the
  // two-byte header so that the damage lies in the data behind it.
  const Case cases[] = {
      {"not zlib", R"({"a":1})"},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 3)},
      {"corrupt", std::string(good.begin(), good.begin() + 2) + std::string(8, '\xff')},
      {"bad JSON", Compress("{nope")},
      {"no value", Compress("   ")},
  };
  for (const auto& c : cases) {
    record r;
    EXPECT_NE(Unmarshal(c.data, r), nullptr) << c.name;
    EXPECT_EQ(r.seen, "") << c.name;
  }
}

TEST(Decompress, RefusesAValueThatInflatesPastTheLimit) {
  // 64 KiB of zeros compress to a few hundred bytes.
  const std::string big(64 << 10, '\0');
  auto packed = Compress(big);
  auto [text, err] = Decompress(packed, 32 << 10);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(text, "");
  // The limit is inclusive: 65536 bytes pass a limit of 65536.
  auto whole = Decompress(packed, 64 << 10);
  ASSERT_EQ(whole.err, nullptr);
  EXPECT_EQ(whole.value, big);
}

}  // namespace
}  // namespace tolmar2::tolmar::kvclient
