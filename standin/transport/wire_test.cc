/*
 * Pins the wire format from two sides: fixed byte offsets read straight out of encoded frames, and
 * round trips through the matching decoder. The offsets matter because an encoder and decoder that
 * shared the same layout mistake would still agree with each other. Damaged or mismatched frames
 * are then fed to the decoders, which must answer with an error.
 */
#include "standin/transport/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace standin::transport {
namespace {

template <class T>
T At(const std::vector<uint8_t>& b, size_t off) {
  // Copied rather than cast, since items are packed without alignment: the second item's key size
  // below sits at offset 202. Nothing checks bounds, so assert the buffer's size first.
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

TEST(Wire, KvMessageLayoutAndRoundTrip) {
  KvMessage m;
  m.xid = {7, 9};
  m.op = static_cast<uint32_t>(Op::kPut);
  m.flags = kFlagTransactional;
  m.storage_generation = 42;
  m.max_size = 4096;
  // The explicit lengths keep the NUL bytes, which a plain literal would cut off at "k" and "v".
  m.items = {KvItem{std::string("k\0", 2), "", 5, 3, kItemExpireOnMasterChange},
             KvItem{"key2", std::string("v\0v", 3), 0, 0, 0}};
  auto b = EncodeKv(m);
  ASSERT_EQ(b.size(), 104u + 56 + 2 + 56 + 4 + 3);
  EXPECT_EQ(At<uint32_t>(b, 0), b.size());
  EXPECT_EQ(At<uint32_t>(b, 4), 576u);
  EXPECT_EQ(At<uint64_t>(b, 16), 9u);
  EXPECT_EQ(At<uint32_t>(b, 48), 1u);
  EXPECT_EQ(At<uint32_t>(b, 52), kFlagTransactional);
  EXPECT_EQ(At<uint64_t>(b, 56), 42u);
  EXPECT_EQ(At<uint32_t>(b, 96), 4096u);
  EXPECT_EQ(At<uint32_t>(b, 100), 56u + 2 + 56 + 4 + 3);
  EXPECT_EQ(At<uint64_t>(b, 104), 5u);       // generation
  EXPECT_EQ(At<uint64_t>(b, 104 + 8), 3u);   // ttl
  EXPECT_EQ(At<uint32_t>(b, 104 + 32), 2u);  // flags
  EXPECT_EQ(At<uint32_t>(b, 104 + 36), 58u);
  EXPECT_EQ(At<uint32_t>(b, 104 + 40), 2u);
  EXPECT_EQ(At<uint32_t>(b, 104 + 44), 2u);  // value right behind the key
  EXPECT_EQ(At<uint32_t>(b, 104 + 48), 0u);
  // The first item takes 56 + 2 bytes, so the second starts at 162.
  const size_t second = 104 + 58;  // an empty value takes no bytes
  EXPECT_EQ(At<uint32_t>(b, second + 40), 4u);
  EXPECT_EQ(std::memcmp(b.data() + second + 56, "key2v\0v", 7), 0);

  auto [d, err] = DecodeKv(b);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(d.xid.origin, 7u);
  EXPECT_EQ(d.op, m.op);
  EXPECT_EQ(d.storage_generation, 42u);
  EXPECT_EQ(d.items, m.items);
}

TEST(Wire, EveryTruncationIsRefused) {
  KvMessage m;
  m.op = static_cast<uint32_t>(Op::kGetRange);
  m.items = {KvItem{"/a", "/b"}, KvItem{"/c", "value"}};
  auto b = EncodeKv(m);
  for (size_t n = 0; n < b.size(); n++) {
    std::vector<uint8_t> cut(b.begin(), b.begin() + n);
    // Below four bytes there is no room for `len`. From there on it is patched to match the cut,
    // so the refusal has to come from the other checks: at n = 104 the header is whole, but its
    // `size` still promises 123 bytes of items.
    if (n >= 4) {
      uint32_t len = static_cast<uint32_t>(n);
      std::memcpy(cut.data(), &len, 4);  // framing says whole, contents say otherwise
    }
    EXPECT_EQ(CodeOf(DecodeKv(cut).err), code::kProtocol) << n;
  }
}

TEST(Wire, HelloAndErrorFrames) {
  Hello h;
  h.xid = {1, 2};
  h.host_id = 0xabc;
  h.role = 4;
  h.pinned = true;
  h.cluster_name = "c1";
  auto [dh, herr] = DecodeHello(EncodeHello(h));
  ASSERT_EQ(herr, nullptr);
  EXPECT_EQ(dh.host_id, 0xabcu);
  EXPECT_TRUE(dh.pinned);
  EXPECT_EQ(dh.cluster_name, "c1");

  HelloAck a;
  a.status = code::kBadCluster;
  a.max_msg_size = 4096;
  a.instance_id = 3;
  a.master_addr = "127.0.0.1:7001";
  auto [da, aerr] = DecodeHelloAck(EncodeHelloAck(a));
  ASSERT_EQ(aerr, nullptr);
  EXPECT_EQ(da.status, code::kBadCluster);
  EXPECT_EQ(da.master_addr, "127.0.0.1:7001");
  // A HELLO is 104 bytes of type 2, an acknowledgement 112 bytes of type 3, so one must not decode
  // as the other.
  EXPECT_NE(DecodeHelloAck(EncodeHello(h)).err, nullptr);

  auto e = EncodeError({5, 6}, code::kMdsNotMaster);
  ASSERT_EQ(e.size(), 48u);
  EXPECT_EQ(At<uint32_t>(e, 0), 48u);
  EXPECT_EQ(At<uint64_t>(e, 16), 6u);
  EXPECT_EQ(At<uint32_t>(e, 24), code::kMdsNotMaster);
}

}  // namespace
}  // namespace standin::transport
