/*
 * Pins the exact JSON text of backend configurations, the decoding rules and the error messages of
 * validation. Exact string comparison makes key order and omitted fields part of what is tested,
 * while the round trip relies on the defaulted equality of the configuration types.
 */
#include "tolmar2/pkg/keyvalue/config/config.h"

#include <gtest/gtest.h>

namespace tolmar2::keyvalue::config {
namespace {

TEST(BackendTest, NewOrvaneKVBackendJSON) {
  EXPECT_EQ(NewOrvaneKVBackend("c").ToJSON(), R"({"orvane_kv":{"cluster_name":"c"}})");
  EXPECT_EQ(NewOrvaneKVBackend("c", {WithoutDwexLogHandler()}).ToJSON(),
            R"({"orvane_kv":{"cluster_name":"c","disable_dwex_log":true}})");
  Backend b = NewOrvaneKVBackend("", {});
  // Zero is a set value here, so both it and the zero delay below must appear in the text, unlike
  // the absent optionals in the first check.
  b.OrvaneKV->DwexLogLevel = 0;
  b.OrvaneKV->Endpoint = "10.0.0.1:6000";
  b.OrvaneKV->SetMasterChangeEventDelay(0);
  b.Etcdv3 = Etcdv3Config{};
  // Must leave no trace in the expected text, since Fake is not written.
  b.Fake = true;
  EXPECT_EQ(b.ToJSON(),
            R"({"orvane_kv":{"cluster_name":"","dwex_log_level":0,"endpoint":"10.0.0.1:6000",)"
            R"("master_change_event_delay":0},"etcdv3":{"cluster_endpoints":[],"node_id":""}})");
  EXPECT_EQ(Backend{}.ToJSON(), "{}");
}

TEST(BackendTest, JSONRoundTripAndDecoding) {
  // Fake stays false because it would be lost in the text and the comparison with back would then
  // fail.
  Backend b = NewOrvaneKVBackend("c", {WithoutDwexLogHandler()});
  // A negative level takes the signed path of the integer decoder, the delay of 7 the unsigned
  // one.
  b.OrvaneKV->DwexLogLevel = -3;
  b.OrvaneKV->SetMasterChangeEventDelay(7);
  b.Etcdv3 = Etcdv3Config{{"a", "b"}, "n"};
  auto [back, err] = Backend::FromJSON(b.ToJSON());
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(back, b);

  // Case-insensitive keys, unknown keys ignored, null leaves a field absent.
  auto [d, derr] = Backend::FromJSON(
      R"({"ORVANE_KV":{"Cluster_Name":"x","other":1,"master_change_event_delay":null},"etcdv3":null})");
  ASSERT_EQ(derr, nullptr);
  ASSERT_TRUE(d.OrvaneKV);
  EXPECT_EQ(d.OrvaneKV->ClusterName, "x");
  EXPECT_FALSE(d.OrvaneKV->MasterChangeEventDelay);
  EXPECT_FALSE(d.Etcdv3);
  EXPECT_FALSE(d.Fake);
}

TEST(BackendTest, DecodingRefusesBadInput) {
  // Wrong types sit beside range errors: 4294967296 is one more than 32 bits can hold. The last
  // two overflow a double, so the parser itself refuses them, even under a key that no decoder
  // looks up.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"orvane_kv":3})",
      R"({"orvane_kv":{"cluster_name":5}})",
      R"({"orvane_kv":{"master_change_event_delay":1.5}})",
      R"({"orvane_kv":{"master_change_event_delay":-1}})",
      R"({"orvane_kv":{"master_change_event_delay":4294967296}})",
      R"({"orvane_kv":{"dwex_log_level":"7"}})",
      R"({"orvane_kv":{"disable_dwex_log":1}})",
      R"({"etcdv3":{"cluster_endpoints":[1]}})",
      R"({"orvane_kv":{"master_change_event_delay":1e400}})",
      R"({"unread":-1e309})",
  };
  for (const char* text : bad) {
    auto [b, err] = Backend::FromJSON(text);
    EXPECT_NE(err, nullptr) << text;
  }
}

TEST(BackendTest, CloneIsDeep) {
  Backend b = NewOrvaneKVBackend("c");
  b.OrvaneKV->DwexLogLevel = 5;
  b.OrvaneKV->SetMasterChangeEventDelay(9);
  b.Etcdv3 = Etcdv3Config{{"a"}, "n"};
  Backend c = b.Clone();
  EXPECT_EQ(c, b);
  // Changes a value, an optional's presence and a list's length in the copy; the original must
  // keep 5, 9 and one endpoint.
  c.OrvaneKV->DwexLogLevel = 6;
  c.OrvaneKV->MasterChangeEventDelay.reset();
  c.Etcdv3->ClusterEndpoints.push_back("b");
  EXPECT_EQ(*b.OrvaneKV->DwexLogLevel, 5);
  EXPECT_EQ(*b.OrvaneKV->MasterChangeEventDelay, 9u);
  EXPECT_EQ(b.Etcdv3->ClusterEndpoints.size(), 1u);
}

TEST(BackendTest, AccessorsAndValidation) {
  Backend none;
  none.SetClusterId("x");
  none.SetEndpoint("y");
  EXPECT_EQ(none.ClusterId(), "");
  EXPECT_EQ(none.Endpoint(), "");
  Backend b = NewOrvaneKVBackend("c");
  b.SetClusterId("d");
  b.SetEndpoint("e");
  EXPECT_EQ(b.ClusterId(), "d");
  EXPECT_EQ(b.Endpoint(), "e");

  EXPECT_EQ(b.OrvaneKV->Validate(), nullptr);
  EXPECT_EQ(base::ErrText(OrvaneKVConfig{}.Validate()),
            "orvane config validation: cluster name is empty, possibly node is not registered in "
            "cluster");
  EXPECT_EQ(base::ErrText(Etcdv3Config{}.Validate()),
            "etcdv3 config validation error: cluster endpoints are absent");
  // With an endpoint present the first check passes, so the error now comes from the empty node
  // identifier.
  EXPECT_EQ(base::ErrText(Etcdv3Config{{"a"}, ""}.Validate()),
            "etcdv3 config validation error: node identifier is empty");
  EXPECT_EQ(Etcdv3Config({{"a"}, "n"}).Validate(), nullptr);
}

}  // namespace
}  // namespace tolmar2::keyvalue::config
