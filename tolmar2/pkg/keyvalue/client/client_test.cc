/*
 * Checks which backend a configuration selects and that a failure comes back without a client.
 * None of the cases needs a running store: they fail on the configuration itself, use the
 * in-memory backend, or stop at an unreadable host id before the connect hook is called.
 */
#include "tolmar2/pkg/keyvalue/client/client.h"

#include <gtest/gtest.h>

#include "tolmar2/pkg/keyvalue/backend/fake/fake.h"

namespace tolmar2::keyvalue::client {
namespace {

TEST(NewFromConfig, ChoosesTheBackendBySection) {
  config::Backend both = config::NewOrvaneKVBackend("c1");
  both.Etcdv3 = config::Etcdv3Config{{"127.0.0.1:2379"}, "n1"};
  config::Backend etcd;
  etcd.Etcdv3 = config::Etcdv3Config{};
  // Copied from etcd, so both are set: getting the etcdv3 error shows that this section is tested
  // before Fake.
  config::Backend fakeAndEtcd = etcd;
  fakeAndEtcd.Fake = true;
  struct Case {
    std::string name;
    config::Backend cfg;
    std::string err;
  };
  const Case cases[] = {
      {"orvane and etcd", both, "etcdv3 backend is not supported for now"},
      {"etcd alone", etcd, "etcdv3 backend is not supported for now"},
      {"etcd before fake", fakeAndEtcd, "etcdv3 backend is not supported for now"},
      {"nothing", config::Backend{}, "unknown storage backend"},
  };
  for (const auto& c : cases) {
    auto [client, err] = NewFromConfig(logging::Context(), c.cfg);
    EXPECT_EQ(client, nullptr) << c.name;
    EXPECT_EQ(base::ErrText(err), c.err) << c.name;
  }
}

TEST(NewFromConfig, FakeGivesAnEmptyInMemoryStore) {
  config::Backend cfg;
  cfg.Fake = true;
  auto [client, err] = NewFromConfig(logging::Context(), cfg);
  ASSERT_EQ(err, nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<backend::fake::Client>(client), nullptr);
  auto [r, gerr] = client->Get(logging::Context(), "", {WithPrefix()});
  EXPECT_EQ(gerr, nullptr);
  EXPECT_TRUE(r.Kvs.empty());
  // Each call gives a store of its own.
  ASSERT_EQ(client->Put(logging::Context(), "/k", "v", {}), nullptr);
  // The first client is still alive and holds /k, so a store shared between calls would show the
  // key here.
  auto [other, oerr] = NewFromConfig(logging::Context(), cfg);
  ASSERT_EQ(oerr, nullptr);
  EXPECT_TRUE(other->Get(logging::Context(), "/k", {}).value.Kvs.empty());
}

TEST(NewFromConfig, ClusterStoreErrorsComeBackWithoutAClient) {
  // No host id: the backend fails before it connects.
  backend::orvane_kv::Options o;
  o.hostIdFile = "/nonexistent/host_id";
  // The hook only records that it was called. Its error text differs from the expected one, so
  // reaching it would fail both the message check and the flag check below.
  bool connected = false;
  o.connect =
      [&](const logging::Context&, const config::OrvaneKVConfig&,
          const base::Entry&) -> base::Result<std::unique_ptr<backend::orvane_kv::Connection>> {
    connected = true;
    return {nullptr, base::NewError("unexpected")};
  };
  auto cfg = config::NewOrvaneKVBackend("c1", {config::WithoutDwexLogHandler()});
  auto [client, err] = NewFromConfig(logging::Context(), cfg, o);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(base::ErrText(err), "orvane backend: failed to load node identifier");
  EXPECT_FALSE(connected);
}

}  // namespace
}  // namespace tolmar2::keyvalue::client
