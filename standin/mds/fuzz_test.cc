/*
 * Sends damaged key-value messages to a running server and checks that it goes on serving. Valid
 * encoded requests are the seeds; each round damages one in one of four ways, restores the framing
 * and expects some answer on the same connection. Messages with broken framing follow on
 * connections of their own, after which both a new client and the first one must still be served.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "standin/mds/cluster.h"
#include "standin/mds/testing.h"
#include "standin/transport/net.h"

namespace standin::mds {
namespace {

namespace code = transport::code;
using transport::KvItem;
using transport::Op;

// Random, truncated and bit-flipped messages must each get an answer (or end only their own
// connection) and never take the server down.
TEST(MdsFuzz, ServerSurvivesDamagedMessages) {
  ClusterOptions o;
  o.virtual_clock = true;
  o.max_msg_size = 64 * 1024;
  // A damaged watch may still be a valid one that blocks until its wait ends, so the wait is kept
  // short for 600 rounds.
  o.settings.watch_wait = std::chrono::milliseconds(20);
  MdsCluster cluster(o);
  ASSERT_EQ(cluster.Start(), nullptr);
  ASSERT_EQ(cluster.Put(Write{"/f/a", "value"}).err, nullptr);
  auto client = testing::NewClient(cluster, cluster.Addresses());
  const auto good = testing::Request(Op::kGet, {KvItem{"/f/a"}});
  ASSERT_EQ(testing::Send(*client, good).code, 0u);

  // The constant seed makes every run produce the same messages, so a failing round number can be
  // reproduced.
  std::mt19937 rng(20240611);
  auto byte = [&rng] { return static_cast<uint8_t>(rng() & 0xff); };
  const std::vector<std::vector<uint8_t>> seeds = {
      transport::EncodeKv(
          testing::Request(Op::kPut, {KvItem{"/f/b", "x", 1, 5, 2}, KvItem{"/f/c", "yy"}})),
      transport::EncodeKv(testing::Request(Op::kGetRange, {KvItem{"/f/", "/f0"}}, 4)),
      transport::EncodeKv(testing::Request(Op::kWatchRange, {KvItem{"/f/", "/f0"}}, 8, 2)),
      transport::EncodeKv(testing::Request(Op::kDelete, {KvItem{"/f/b"}, KvItem{"/f/c"}}, 16)),
      transport::EncodeKv(testing::Request(Op::kKeepAlive, {KvItem{"/f/a", "", 0, 3}})),
  };
  for (int round = 0; round < 600; round++) {
    std::vector<uint8_t> m = seeds[rng() % seeds.size()];
    switch (round % 4) {
      case 0:  // flip bytes past the rpc header
        // Offsets are drawn from 24 up to the last byte, so the rpc header stays whole and the
        // write stays inside the message.
        for (int k = 0; k < 4; k++) m[24 + rng() % (m.size() - 24)] = byte();
        break;
      case 1:  // truncate
        // The new size lies between 24 and one byte less than before, so something is always cut
        // off but the header never is.
        m.resize(24 + rng() % (m.size() - 24));
        break;
      case 2:  // random body
        m.resize(24 + rng() % 400);
        for (size_t k = 24; k < m.size(); k++) m[k] = byte();
        std::memcpy(m.data() + 4, &transport::kMsgKvStore, 4);
        break;
      case 3: {  // huge declared sizes
        // Values within 200 of the 32-bit maximum make a size check that adds an offset in 32 bits
        // wrap round to a small number.
        uint32_t v = 0xffffffffu - (rng() % 200);
        // Items start at 104, and the five fields fill bytes 36 to 55 of the 56-byte item header.
        // The highest write ends at 104 + 56 = 160, which every seed reaches because each has an
        // item.
        std::memcpy(m.data() + 104 + 36 + 4 * (rng() % 5), &v, 4);
        break;
      }
    }
    // The length prefix must match the damaged size. Otherwise the server would lose the frame
    // boundary, and the round would test framing instead of decoding.
    uint32_t len = static_cast<uint32_t>(m.size());
    std::memcpy(m.data(), &len, 4);
    std::memset(m.data() + 8, 0, 16);  // fresh xid
    auto r = testing::Decode(client->Call(m));
    // Any reply code is accepted, success included, since some damage leaves a valid request; only
    // a lost connection fails.
    ASSERT_NE(r.code, code::kNet) << "round " << round << ": the connection was lost";
  }
  EXPECT_EQ(testing::Send(*client, good).code, 0u);

  // Broken framing cannot be resynchronised: only that connection ends.
  const std::vector<std::vector<uint8_t>> garbage = {
      {1, 0, 0, 0, 0, 0, 0, 0},                 // length below the header
      std::vector<uint8_t>(24, 0xff),           // length above the limit
      {0x30, 0, 0, 0, 0x40, 2, 0, 0, 1, 2, 3},  // truncated, then silence
  };
  // The third message declares 0x30 = 48 bytes but delivers 11. Each message gets its own raw
  // connection, so the shared client's connection is not involved.
  for (const auto& g : garbage) {
    auto [hp, perr] = transport::ParseHostPort(cluster.Address(1));
    ASSERT_EQ(perr, nullptr);
    auto [fd, err] = transport::ConnectTcp(hp, "", std::chrono::seconds(30));
    ASSERT_EQ(err, nullptr);
    transport::Conn raw(fd);
    ASSERT_EQ(raw.Write(g.data(), g.size()), nullptr);
    raw.Shutdown();
  }
  auto fresh = testing::NewClient(cluster, cluster.Addresses());
  EXPECT_EQ(testing::Send(*fresh, good).code, 0u);
  EXPECT_EQ(testing::Send(*client, good).code, 0u);
}

}  // namespace
}  // namespace standin::mds
