/*
 * Sends control lines as text to a running two-instance cluster and compares the JSON answers with
 * what the cluster itself reports. The first test is one sequence in which later commands rely on
 * the effects of earlier ones, so its steps cannot be reordered freely. The second runs a table of
 * bad lines and then checks that generation and master are unchanged.
 */
#include "standin/mds/control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace standin::mds {
namespace {

using json = nlohmann::json;

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions o;
    // With the virtual clock a TTL runs out only through advance_clock, so the expiry below does
    // not depend on how fast the test runs.
    o.virtual_clock = true;
    o.instances = {{1, "mds1", "000000000000000a"}, {2, "mds2", "000000000000000b"}};
    cluster_ = std::make_unique<MdsCluster>(o);
    ASSERT_EQ(cluster_->Start(), nullptr);
  }
  // An answer that is not valid JSON makes parse throw, which fails the test.
  json Do(const std::string& line) { return json::parse(HandleControlLine(*cluster_, line)); }

  std::unique_ptr<MdsCluster> cluster_;
};

TEST_F(ControlTest, CommandsReachTheStore) {
  auto put = Do(R"({"cmd":"put","key":"/tcm/l/\u0000","value":"v","ttl":5})");
  ASSERT_TRUE(put["ok"]) << put;
  // The length 8 counts the trailing NUL after the seven characters of "/tcm/l/"; without it the
  // string would stop before the NUL and name another key.
  EXPECT_EQ(cluster_->Get(std::string("/tcm/l/\0", 8)).value.value, "v");
  auto get = Do(R"({"cmd":"get","key":"/tcm/l/\u0000"})");
  EXPECT_EQ(get["generation"], put["generation"]);
  EXPECT_EQ(get["ttl"], 5);
  // 5000 ms is exactly the TTL of 5 seconds given above: a key is expired once its full TTL has
  // passed.
  ASSERT_TRUE(Do(R"({"cmd":"advance_clock","ms":5000})")["ok"]);
  auto dump = Do(R"({"cmd":"dump","prefix":"/tcm/"})");
  ASSERT_EQ(dump["entries"].size(), 1u);
  EXPECT_EQ(dump["entries"][0]["state"], "expired");
  EXPECT_EQ(dump["entries"][0]["flags"], 5);
  auto hist = Do(R"({"cmd":"history","prefix":"/tcm/"})");
  // The put and the expiry are separate changes, in that order, so index 1 is the expiry.
  ASSERT_EQ(hist["changes"].size(), 2u);
  EXPECT_EQ(hist["changes"][1]["flags"], 5);

  ASSERT_TRUE(Do(R"({"cmd":"set_master","id":2})")["ok"]);
  auto st = Do(R"({"cmd":"status"})");
  EXPECT_EQ(st["master"], 2);
  EXPECT_EQ(st["instances"][1]["address"], cluster_->Address(2));
  ASSERT_TRUE(Do(R"({"cmd":"compact"})")["ok"]);
  // The generation in st was taken before the compaction. Equality shows that compacting raises
  // the floor to the current generation without creating a new one.
  EXPECT_EQ(Do(R"({"cmd":"status"})")["floor"], st["generation"]);
  ASSERT_TRUE(Do(R"({"cmd":"set","watch_wait_ms":100,"page_items":2,"refuse_mode":"gen0"})")["ok"]);
  EXPECT_EQ(cluster_->GetSettings().page_items, 2u);
  EXPECT_EQ(cluster_->GetSettings().refuse_mode, RefuseMode::kGen0);
  ASSERT_TRUE(Do(R"({"cmd":"inject","match":{"op":2},"action":{"code":40},"count":2})")["ok"]);
  ASSERT_TRUE(Do(R"({"cmd":"after_page","n":1,"writes":[{"key":"/x","value":"1"}]})")["ok"]);
}

TEST_F(ControlTest, BadRequestsAreAnsweredNotFatal) {
  // The lines fail at different depths: text that is no JSON object, unknown commands, missing or
  // mistyped members, and well-formed requests that the cluster refuses, such as a missing key.
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"cmd":"nope"})",
      R"({"cmd":"put"})",
      R"({"cmd":"put","key":""})",
      R"({"cmd":"put","key":5})",
      R"({"cmd":"get","key":"/missing"})",
      R"({"cmd":"delete","key":"/missing"})",
      R"({"cmd":"set_master","id":9})",
      R"({"cmd":"set_master","id":-1})",
      R"({"cmd":"advance_clock","ms":1.5})",
      R"({"cmd":"set","refuse_mode":"maybe"})",
      R"({"cmd":"inject","action":{}})",
      R"({"cmd":"inject","action":{"code":0}})",
      R"({"cmd":"after_page","n":1,"writes":{}})",
      R"({"cmd":"expire","key":"/missing"})",
  };
  const uint64_t gen = cluster_->GetStatus().generation;
  for (const char* line : bad) {
    auto a = Do(line);
    EXPECT_FALSE(a["ok"]) << line;
    EXPECT_FALSE(a["error"].get<std::string>().empty()) << line;
  }
  EXPECT_EQ(cluster_->GetStatus().generation, gen) << "a refused command changed the store";
  EXPECT_EQ(cluster_->GetStatus().master, 1u);
}

}  // namespace
}  // namespace standin::mds
