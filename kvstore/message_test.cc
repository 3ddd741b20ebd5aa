/*
 * Checks the exact bytes the client writes and how it reads replies, with no service involved: a
 * ScriptedTransport records each request and gives a fixed answer. Fixture ties a client to such a
 * transport, Request builds the message a call should produce, and ReplyBytes builds the answers,
 * which some tests then damage field by field. Many tests also expect Live() to be 0 after the
 * call, on failures too, so that no message stays unreleased. The last tests cover the options and
 * the misuse checks that stop the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dwex_io/dwexerr/dwexerr.h"
#include "kvstore/kvstore.h"
#include "kvstore/test_transport.h"
#include "kvstore/wire.h"

namespace kvstore {
namespace {

using testing::Append32;
using testing::Append64;
using testing::AppendStr;
using testing::Bytes;
using testing::Outcome;
using testing::ReplyBytes;
using testing::ScriptedTransport;
using testing::WireItem;
namespace dwexerr = dwex_io::dwexerr;

// Blanks and newlines are dropped, so the text can be grouped by field. The digits are then read
// in pairs: "3d 00" gives 0x3d and 0x00, and an odd last digit is ignored.
Bytes FromHex(const std::string& hex) {
  Bytes b;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// The request the client should write: library bytes zero, as the allocation left them.
Bytes Request(uint32_t op, uint32_t flags, uint64_t storage_generation, uint32_t max_size,
              const std::vector<WireItem>& items) {
  // The items are built first because the last header field, at offset 100, holds their total
  // size.
  Bytes body;
  for (const auto& it : items) {
    auto ib = testing::ItemBytes(it);
    body.insert(body.end(), ib.begin(), ib.end());
  }
  // The header adds up to 104 bytes: 48 for the library, 16 for op, flags and storage generation,
  // 32 of zeros, and 8 for the two sizes.
  Bytes b(48, 0);
  Append32(b, op);
  Append32(b, flags);
  Append64(b, storage_generation);
  for (int i = 0; i < 4; ++i) Append64(b, 0);
  Append32(b, max_size);
  Append32(b, static_cast<uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct Fixture {
  // The default reply holds one item with generation 9. It must not be 0, which a put would take
  // as a refusal. The reply is captured by value, so every request gets the same answer.
  explicit Fixture(Bytes reply = ReplyBytes(9, {{"k", "", 9}}), base::Error err = nullptr)
      : transport(
            std::make_shared<ScriptedTransport>([reply, err](const Bytes&, const base::Context&) {
              return Outcome{err, reply};
            })),
        client(NewClient(transport)) {}
  // Declared before client because members are initialized in this order and the client is built
  // from the transport.
  std::shared_ptr<ScriptedTransport> transport;
  std::unique_ptr<Client> client;
  base::Context ctx;
};

// Spells the message out in hex and not through Request, so that a mistake in the test's own
// builders cannot hide one in the client.
TEST(MessageTest, PutGoldenBytes) {
  Fixture f;
  // 1 << 20 is 0x00100000, which stands in the header as the little-endian bytes 00001000.
  f.transport->max_msg_size = 1 << 20;
  auto [r, err] = f.client->Put(f.ctx, "ab", "xyz",
                                {WithItemGeneration(7), WithTTL(std::chrono::milliseconds(1900)),
                                 WithItemFlags(ExpireOnMasterChange), WithFlags(StrictlyMaster)});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r.StorageGeneration, 9u);
  EXPECT_EQ(r.Generation, 9u);
  // The header gives 0x3d, or 61, bytes of items: an item head of 56, 2 of key and 3 of value. In
  // the item, generation 7 is followed by a TTL of 1, since 1900 ms is cut to whole seconds. After
  // 16 zero bytes come flags 2, item size 61, key size 2, value offset 2 and value size 3.
  const Bytes want =
      FromHex(std::string(96, '0') + "01000000 02000000 0000000000000000" + std::string(64, '0') +
              "00001000 3d000000"
              "0700000000000000 0100000000000000" +
              std::string(32, '0') +
              "02000000 3d000000 02000000 02000000 03000000 00000000"
              "6162 78797a");
  ASSERT_EQ(f.transport->Requests().size(), 1u);
  EXPECT_EQ(f.transport->Requests()[0], want);
  EXPECT_EQ(f.transport->LastType(), 576);
  EXPECT_EQ(f.transport->Live(), 0);
}

TEST(MessageTest, RequestBytesPerKind) {
  const uint32_t kMax = 4096;
  // The explicit length keeps the NUL in the key; built from the literal alone, the string would
  // end before it.
  const std::string k0("lun\0", 4);
  struct Case {
    const char* name;
    std::function<base::Error(Client&, const base::Context&)> call;
    Bytes want;
  };
  std::vector<Case> cases = {
      {"plain get", [](Client& c, const base::Context& ctx) { return c.Get(ctx, "/tcm/a").err; },
       Request(2, 0, 0, kMax, {{"/tcm/a", ""}})},
      {"get with prefix",
       [](Client& c, const base::Context& ctx) { return c.Get(ctx, "/tcm/", {WithPrefix()}).err; },
       Request(4, 0, 0, kMax, {{"/tcm/", "/tcm0"}})},
      {"prefix of 0xFF bytes is open",
       [](Client& c, const base::Context& ctx) {
         // With every byte at 0xFF there is no key past the prefix, so the end key stays empty and
         // the range has no upper bound.
         return c.Get(ctx, "\xff\xff", {WithPrefix()}).err;
       },
       Request(4, 0, 0, kMax, {{"\xff\xff", ""}})},
      {"get ranged by the caller's end key, key with NUL",
       [k0](Client& c, const base::Context& ctx) {
         return c.Get(ctx, k0, {WithRange("m"), WithStorageGeneration(5)}).err;
       },
       Request(4, 0, 5, kMax, {{k0, "m"}})},
      {"get of a single key as a range",
       [](Client& c, const base::Context& ctx) { return c.Get(ctx, "a", {WithGetRanged()}).err; },
       Request(4, 0, 0, kMax, {{"a", std::string("a\0", 2)}})},
      {"continue replaces the key and skips it",
       [](Client& c, const base::Context& ctx) {
         // WithPrefix took the end /p0 from /p/ before WithContinue moved the start to /p/x.
         // SkipEqual keeps /p/x, which the caller already has, out of the next page.
         return c.Get(ctx, "/p/", {WithPrefix(), WithContinue("/p/x")}).err;
       },
       Request(4, SkipEqual, 0, kMax, {{"/p/x", "/p0"}})},
      {"keep-alive",
       [](Client& c, const base::Context& ctx) {
         return c.KeepAlive(ctx, "hb", {WithItemGeneration(3), WithTTL(std::chrono::seconds(8))})
             .err;
       },
       Request(3, 0, 0, kMax, {{"hb", "", 3, 8}})},
      {"delete always transactional",
       [](Client& c, const base::Context& ctx) {
         return c.Delete(ctx, "d", {WithItemGeneration(4)}).err;
       },
       Request(6, Transactional, 0, kMax, {{"d", "", 4}})},
      {"create only",
       [](Client& c, const base::Context& ctx) {
         // The caller's condition of 99 gives way to 1, which lets the write succeed only for a
         // key that does not exist.
         return c.Create(ctx, "n", "v", {WithItemGeneration(99)}).err;
       },
       Request(1, 0, 0, kMax, {{"n", "v", 1}})},
      {"multi put in caller order, empty value takes no bytes",
       [](Client& c, const base::Context& ctx) {
         // Generation, TTL and flags come from each KV, because the matching request options are
         // refused for multi-key calls.
         std::vector<KV> kvs = {{"b", "1", 6, 0, std::chrono::seconds(3)},
                                {"a", "", 0, Deleted, {}},
                                {"c", "33", 1, 0, {}}};
         return c.MultiPut(ctx, kvs, {WithFlags(Transactional)}).err;
       },
       Request(1, Transactional, 0, kMax,
               {{"b", "1", 6, 3}, {"a", "", 0, 0, Deleted}, {"c", "33", 1}})},
      {"multi delete",
       [](Client& c, const base::Context& ctx) {
         std::vector<KV> kvs = {{"x", "", 8, 0, {}}, {"y", "", 0, 0, {}}};
         return c.MultiDelete(ctx, kvs).err;
       },
       Request(6, 0, 0, kMax, {{"x", "", 8}, {"y", "", 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply serves all cases, since only the request is compared. Even the put of three items
    // accepts this single one: the client does not match reply items to what it sent.
    Fixture f(ReplyBytes(9, {{"k", "", 9}}));
    f.transport->max_msg_size = kMax;
    EXPECT_EQ(c.call(*f.client, f.ctx), nullptr);
    ASSERT_EQ(f.transport->Requests().size(), 1u);
    EXPECT_EQ(f.transport->Requests()[0], c.want);
    EXPECT_EQ(f.transport->Live(), 0);
  }
}

TEST(MessageTest, ReplyFieldsAreRead) {
  const std::string nul_key("k\0z", 3);
  // WireItem lists the TTL before the flags and KV lists it after them, so 5 is the seconds and
  // Expired the flag. The NUL bytes show that the sizes, not a terminator, delimit key and value.
  Fixture f(ReplyBytes(
      77, {{"a", "1", 10, 5, Expired}, {nul_key, std::string("v\0w", 3), 12, 0, 0}}, MoreData));
  auto [r, err] = f.client->Get(f.ctx, "a", {WithFromKey()});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r.StorageGeneration, 77u);
  EXPECT_TRUE(r.More);
  ASSERT_EQ(r.KVs.size(), 2u);
  EXPECT_EQ(*r.KVs[0], (KV{"a", "1", 10, Expired, std::chrono::seconds(5)}));
  EXPECT_EQ(*r.KVs[1], (KV{nul_key, std::string("v\0w", 3), 12, 0, {}}));

  Fixture empty(ReplyBytes(3, {}));
  auto [e, eerr] = empty.client->Get(empty.ctx, "a", {WithFromKey()});
  // A ranged read that finds nothing succeeds with an empty list.
  ASSERT_EQ(eerr, nullptr);
  EXPECT_TRUE(e.KVs.empty());
  EXPECT_FALSE(e.More);
}

TEST(MessageTest, ValueIsReadAtItsOffset) {
  // The value is read where value_offset says, not assumed right behind the key.
  Bytes reply = ReplyBytes(4, {{"key", "", 4}});
  Bytes item;
  Append64(item, 4);
  Append64(item, 0);
  Append64(item, 0);
  Append64(item, 0);
  Append32(item, 0);
  // The item size includes its head of 56 bytes, made of four 8-byte and six 4-byte fields; 3
  // bytes of key and 2 of value make 61.
  Append32(item, 56 + 3 + 2);
  Append32(item, 3);  // key_size
  Append32(item, 1);  // value_offset: inside the key
  Append32(item, 2);  // value_size
  Append32(item, 0);
  AppendStr(item, "keyVV");
  // Keeps only the 104 header bytes, puts the hand-made item behind them and then corrects the
  // items' total size to match.
  reply.resize(104);
  reply.insert(reply.end(), item.begin(), item.end());
  testing::Set32(reply, 100, static_cast<uint32_t>(item.size()));
  Fixture f(reply);
  auto [r, err] = f.client->Get(f.ctx, "key");
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(r.KVs.size(), 1u);
  EXPECT_EQ(r.KVs[0]->Key, "key");
  // The offset counts from the key's first byte, so offset 1 and size 2 give "ey". Reading right
  // behind the key would give "VV".
  EXPECT_EQ(r.KVs[0]->Value, "ey");
}

// Each damaged reply has to end in a protocol error without items, for a read and for a write
// alike, and the message still has to be released.
TEST(MessageTest, MalformedRepliesAreProtocolErrors) {
  const Bytes good = ReplyBytes(5, {{"ab", "cd", 5}, {"e", "", 6}});
  // Overwrites one 32-bit field in a copy, so every case starts from the undamaged reply.
  auto with = [&](size_t off, uint32_t v) {
    Bytes b = good;
    testing::Set32(b, off, v);
    return b;
  };
  // The first item starts right behind the header. Within it, the item size is at 36, the key size
  // at 40, the value offset at 44 and the value size at 48.
  const size_t item0 = 104;
  struct Case {
    const char* name;
    Bytes reply;
  };
  std::vector<Case> cases = {
      {"empty message", {}},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 103)},
      {"size beyond the message", with(100, static_cast<uint32_t>(good.size() - 104 + 1))},
      {"size near 2^32", with(100, 0xFFFFFFF0u)},
      {"item head cut short", with(100, 40)},
      {"declared item size beyond the items", with(item0 + 36, 1000)},
      {"key beyond the items", with(item0 + 40, 0xFFFFFFFFu)},
      {"value beyond the items", with(item0 + 48, 0xFFFFFFC0u)},
      {"value offset beyond the items", with(item0 + 44, 0x7FFFFFFFu)},
      {"key and value sizes wrapping 32 bits",
       [&] {
         // 0x80000000 twice adds up to 2^32, which is 0 in 32 bits. A bounds check that added the
         // sizes in 32 bits would let this item through.
         Bytes b = with(item0 + 40, 0x80000000u);
         testing::Set32(b, item0 + 48, 0x80000000u);
         return b;
       }()},
      {"second item cut short", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = c.reply;
    // Keep `len`-style truncations honest: the header's size must still claim the full items.
    Fixture f(reply);
    auto [r, err] = f.client->Get(f.ctx, "ab", {WithFromKey()});
    EXPECT_TRUE(dwexerr::IsCode(err, dwexerr::ErrProtocol)) << base::ErrText(err);
    EXPECT_TRUE(r.KVs.empty());
    auto [p, perr] = f.client->Put(f.ctx, "ab", "x");
    EXPECT_TRUE(dwexerr::IsCode(perr, dwexerr::ErrProtocol)) << base::ErrText(perr);
    EXPECT_EQ(f.transport->Live(), 0);
  }
  // A write answered without any item has no generation to report.
  Fixture none(ReplyBytes(5, {}));
  for (auto err : {none.client->Put(none.ctx, "a", "b").err, none.client->Delete(none.ctx, "a").err,
                   none.client->KeepAlive(none.ctx, "a").err}) {
    EXPECT_TRUE(dwexerr::IsCode(err, dwexerr::ErrProtocol)) << base::ErrText(err);
  }
}

TEST(MessageTest, ErrorMappings) {
  // The same reply means something different to each operation: a refused condition for a put, an
  // existing key for a create, a missing key for a delete, and nothing at all for a keep-alive.
  const Bytes gen0 = ReplyBytes(5, {{"k", "", 0}});
  const base::Error e203 = dwexerr::ErrMDSKVStoreGenOutdated;
  struct Case {
    const char* name;
    Bytes reply;
    // When this is set, the reply must not be read. The cases with an error leave the reply empty,
    // and parsing that would give a protocol error instead of the expected one.
    base::Error submit_err;
    std::function<base::Error(Client&, const base::Context&)> call;
    base::Error want;
  };
  auto put = [](Client& c, const base::Context& ctx) { return c.Put(ctx, "k", "v").err; };
  auto create = [](Client& c, const base::Context& ctx) { return c.Create(ctx, "k", "v").err; };
  auto del = [](Client& c, const base::Context& ctx) { return c.Delete(ctx, "k").err; };
  auto keep = [](Client& c, const base::Context& ctx) { return c.KeepAlive(ctx, "k").err; };
  auto get = [](Client& c, const base::Context& ctx) { return c.Get(ctx, "k").err; };
  std::vector<Case> cases = {
      {"put refused by generation 0", gen0, nullptr, put, e203},
      {"create refused by generation 0", gen0, nullptr, create, dwexerr::ErrExists},
      {"create refused by 203", {}, e203, create, dwexerr::ErrExists},
      {"create passes other errors", {}, dwexerr::ErrNet, create, dwexerr::ErrNet},
      {"delete of a missing key", gen0, nullptr, del, dwexerr::ErrNotFound},
      {"delete refused by 203 passes", {}, e203, del, e203},
      {"keep-alive does not check the generation", gen0, nullptr, keep, nullptr},
      {"get of a missing key", {}, dwexerr::ErrNotFound, get, dwexerr::ErrNotFound},
      {"put passes the transport's error", {}, dwexerr::ErrUnavail, put, dwexerr::ErrUnavail},
      {"context error passes unchanged", {}, base::ErrCanceled, get, base::ErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.reply, c.submit_err);
    base::Error got = c.call(*f.client, f.ctx);
    // Null stands for success, so it is compared directly and not looked for inside an error.
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << base::ErrText(got);
    } else {
      EXPECT_TRUE(base::Is(got, c.want)) << base::ErrText(got);
    }
    EXPECT_EQ(f.transport->Live(), 0);
  }
  Fixture f(gen0);
  auto [r, err] = f.client->Put(f.ctx, "k", "v");
  EXPECT_EQ(r.StorageGeneration, 0u);  // no response with an error
}

TEST(MessageTest, AllocationFailurePassesUnchanged) {
  Fixture f;
  f.transport->SetAllocError(dwexerr::ErrNoMem);
  EXPECT_EQ(f.client->Put(f.ctx, "k", "v").err, dwexerr::ErrNoMem);
  std::vector<KV> kvs = {{"a", "b", 0, 0, {}}};
  EXPECT_EQ(f.client->MultiPut(f.ctx, kvs).err, dwexerr::ErrNoMem);
  // Without a message there is nothing to submit, so the transport has recorded no request.
  EXPECT_TRUE(f.transport->Requests().empty());
}

TEST(MessageTest, MultiSizeLimit) {
  // Two items of 56 + 1 + 3 bytes: 120 bytes of items, 224 with the header.
  std::vector<KV> kvs = {{"a", "123", 0, 0, {}}, {"b", "456", 0, 0, {}}};
  Fixture f(ReplyBytes(8, {{"a", "", 8}, {"b", "", 8}}));
  // Exactly the size of the request, 104 + 2 * 60, which shows that the limit itself is still
  // allowed.
  f.transport->max_msg_size = 224;
  auto [r, err] = f.client->MultiPut(f.ctx, kvs);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r.StorageGeneration, 8u);
  EXPECT_EQ(r.Items, (std::vector<Item>{{"a", 8}, {"b", 8}}));

  f.transport->max_msg_size = 223;
  // The accepted call above has already allocated, so the count is taken here and compared after
  // the refused one.
  const int allocs = f.transport->Allocs();
  auto [r2, err2] = f.client->MultiPut(f.ctx, kvs);
  EXPECT_EQ(err2, ErrMsgTooBig);
  EXPECT_EQ(base::ErrText(err2), "kv: max message size exceeded");
  // The size is worked out before a message is requested, so an oversized write allocates nothing.
  EXPECT_EQ(f.transport->Allocs(), allocs);
}

TEST(MessageTest, MultiPutRefusedItemByItemIsAFailure) {
  // The submit itself succeeds; only the zero generations tell that nothing was written. The
  // client has to turn them into an error and drop the items.
  Fixture f(ReplyBytes(8, {{"a", "", 0}, {"b", "", 0}}));
  std::vector<KV> kvs = {{"a", "", 1, 0, {}}, {"b", "", 5, 0, {}}};
  auto [r, err] = f.client->MultiPut(f.ctx, kvs, {WithFlags(Transactional)});
  EXPECT_TRUE(dwexerr::IsCode(err, dwexerr::ErrMDSKVStoreGenOutdated)) << base::ErrText(err);
  EXPECT_TRUE(r.Items.empty());
}

TEST(MessageTest, MultiRepliesAreNotChecked) {
  Fixture f(ReplyBytes(8, {{"a", "", 0}, {"b", "", 8}}));
  std::vector<KV> kvs = {{"a", "", 0, 0, {}}, {"b", "", 0, 0, {}}};
  // This holds for a multi delete, where generation 0 stands for a key that was not there. A multi
  // put with such an item fails, as the test above shows.
  auto [r, err] = f.client->MultiDelete(f.ctx, kvs);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(r.Items, (std::vector<Item>{{"a", 0}, {"b", 8}}));
}

TEST(MessageTest, LocalAddressComesFromTheTransport) {
  Fixture f;
  auto [addr, err] = f.client->GetLocalAddr();
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(addr, "127.0.0.1:4242");
}

using MisuseDeathTest = ::testing::Test;

// Contradicting options are mistakes in the calling code, so they stop the process with a message
// instead of coming back as an error.
TEST(MisuseDeathTest, ContradictingOptionsStopTheProcess) {
  struct Case {
    std::function<void(Client&)> call;
    const char* message;
  };
  base::Context ctx;
  std::vector<KV> one = {{"a", "", 0, 0, {}}};
  std::vector<Case> cases = {
      {[&](Client& c) { base::IgnoreError(c.Get(ctx, "")); }, "kv: empty key"},
      {[&](Client& c) { base::IgnoreError(c.Put(ctx, "a", "v", {WithPrefix()})); },
       "kv: range requests can be used only with GET and WATCH"},
      {[&](Client& c) {
         // An item cannot be newer than the store state it is read from, so 6 against 5 is a
         // contradiction.
         base::IgnoreError(c.Get(ctx, "a", {WithStorageGeneration(5), WithItemGeneration(6)}));
       },
       "kv: item generation can't be greater than storage generation"},
      {[&](Client& c) { base::IgnoreError(c.Get(ctx, "a", {WithContinue("b")})); },
       "kv: WithContinue can only be used with ranged requests"},
      {[&](Client& c) { base::IgnoreError(c.MultiPut(ctx, std::vector<KV>{})); },
       "kv: zero items in multi command"},
      {[&](Client& c) { base::IgnoreError(c.MultiPut(ctx, one, {WithItemFlags(2)})); },
       "kv: non-empty item flags for multi command"},
      {[&](Client& c) { base::IgnoreError(c.MultiPut(ctx, one, {WithItemGeneration(2)})); },
       "kv: non-zero item generation for multi command"},
      {[&](Client& c) {
         base::IgnoreError(c.MultiDelete(ctx, one, {WithTTL(std::chrono::seconds(1))}));
       },
       "kv: non-zero TTL for multi command"},
      {[&](Client& c) { c.Watch(ctx, "a", {WithStorageGeneration(3)}); },
       "kv: can't use WithStorageGeneration with Watch\\(\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The statement runs in a child process, so the fixture is built there and the test itself
    // goes on. The message is matched as a regular expression, which is why the parentheses after
    // Watch are escaped.
    EXPECT_DEATH(
        {
          Fixture f;
          c.call(*f.client);
        },
        c.message);
  }
  EXPECT_DEATH(NewClient(nullptr), "kv: mds is nil");
}

// The public multi-key calls take no key or value and choose the operation themselves, so these
// checks are reached by calling Prepare directly.
TEST(MisuseDeathTest, PrepareChecksMultiRequests) {
  struct Case {
    OpCtx req;
    const char* message;
  };
  auto multi = [](Op op) {
    OpCtx r;
    r.op = op;
    r.multi = true;
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({multi(opGet), "kv: incorrect MULTI command, only PUT and DELETE supported"});
  auto k = multi(opPut);
  k.key = "a";
  cases.push_back({k, "kv: non-empty key for multi command"});
  auto v = multi(opPut);
  v.val = "a";
  cases.push_back({v, "kv: non-empty val for multi command"});
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          OpCtx r = c.req;
          wire::Prepare(r);
        },
        c.message);
  }
}

// The end key raises the last byte that is not 0xFF by one and drops what follows it: "a", 0xFF,
// 0xFF becomes "b", and "/" (0x2F) becomes "0" (0x30). If there is no such byte, the result is
// empty.
TEST(OptionsTest, GetPrefix) {
  struct Case {
    std::string key, want;
  };
  std::vector<Case> cases = {
      {"ab", "ac"},
      {"a\xff\xff", "b"},
      {"\xff\xff", ""},
      {"/tcm/", "/tcm0"},
      {std::string("a\0", 2), std::string("a\x01", 2)},
      {"x\xfe", "x\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPrefix(c.key), c.want) << c.key;
}

TEST(OptionsTest, OptionsApplyInOrder) {
  // The prefix is taken from the key as it stands when the option runs; flags accumulate;
  // item flags are replaced; a continue key moves the start but keeps the end.
  OpCtx r = wire::BuildRequest(
      opGet, "/a/", "", false,
      {WithFlags(StrictlyMaster), WithItemFlags(1), WithItemFlags(2), WithFlags(NonBlocking),
       WithPrefix(), WithContinue("/a/k"), WithTTL(std::chrono::milliseconds(2999))});
  // The prefix option turned the single-key get into a ranged one.
  EXPECT_EQ(r.op, opGetRange);
  EXPECT_EQ(r.key, "/a/k");
  // Taken from /a/. Had WithPrefix come after WithContinue, the end would have been /a/l and the
  // range would have covered only keys that start with /a/k.
  EXPECT_EQ(r.val, "/a0");
  // SkipEqual was not asked for; WithContinue adds it to the two flags given, 2 and 8, which makes
  // 14.
  EXPECT_EQ(r.msgFlags, StrictlyMaster | NonBlocking | SkipEqual);
  EXPECT_EQ(r.itemFlags, 2u);
  // 2999 ms is cut to 2 seconds, not rounded to 3.
  EXPECT_EQ(r.ttl, 2u);

  OpCtx w = wire::BuildRequest(opWatchRange, "k", "", false, {});
  EXPECT_EQ(w.op, opWatchRange);
  // A watch is ranged even for one key. "k" followed by a NUL is the smallest string above "k", so
  // the range holds that key alone.
  EXPECT_EQ(w.val, std::string("k\0", 2));
  EXPECT_TRUE(w.rangeReq);

  OpCtx p = wire::BuildRequest(opWatchRange, "k/", "", false, {WithPrefix()});
  // Here the prefix option has set an end already, and the single-key end does not replace it.
  EXPECT_EQ(p.val, "k0");

  OpCtx neg = wire::BuildRequest(opPut, "k", "v", false, {WithTTL(std::chrono::seconds(-5))});
  // The field is unsigned, so a negative duration has to become 0; converted as it is, -5 would
  // turn into an enormous TTL.
  EXPECT_EQ(neg.ttl, 0u);
}

}  // namespace
}  // namespace kvstore
