/*
 * Builds and checks client requests and converts key-value items to and from their wire form.
 * BuildRequest fills an OpCtx from the arguments and options, then Prepare stops the process on
 * contradictory settings and derives the final key, range and operation. WriteHeader and Kv2Item
 * serialize into buffers whose room the caller must guarantee, while ParseReply treats its input
 * as unverified and returns a protocol error instead of reading past the end.
 */
#include "kvstore/wire.h"

#include <unistd.h>

#include <cstring>
#include <limits>

#include "base/process.h"
#include "dwex_io/dwexerr/dwexerr.h"

namespace kvstore::wire {
namespace {

template <class T>
void Put(std::span<uint8_t> b, size_t off, T v) {
  // Copying bytes lets a field sit at an offset that is not aligned for T. The caller guarantees
  // that off + sizeof(T) fits in the span.
  std::memcpy(b.data() + off, &v, sizeof(T));
}

template <class T>
T Load(std::span<const uint8_t> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

base::Error Protocol() { return dwex_io::dwexerr::ErrProtocol; }

}  // namespace

void Fatal(const std::string& message) {
  std::string line = message + "\n";
  // The message goes straight to the descriptor, with no stream buffer to flush before the exit.
  // The result is dropped because the process ends either way.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
  base::ExitProcess(2);
}

void SetRange(OpCtx& req) {
  req.rangeReq = true;
  // Only opGet changes here. Other operations keep their code, and Prepare later rejects those
  // that can't be ranged.
  if (req.op == opGet) req.op = opGetRange;
}

void Prepare(OpCtx& req) {
  // This tests the caller's key, before a continue key can replace it below, so a continue key
  // doesn't excuse an empty one.
  if (!req.multi && req.key.empty()) Fatal("kv: empty key");
  if (req.rangeReq && req.op != opGetRange && req.op != opWatchRange) {
    Fatal("kv: range requests can be used only with GET and WATCH");
  }
  // Zero storGen turns the comparison off. With storGen 3, an itemGen of 5 is fatal and 3 passes.
  if (req.storGen != 0 && req.itemGen > req.storGen) {
    Fatal("kv: item generation can't be greater than storage generation");
  }
  if (req.contKey && !req.rangeReq) {
    Fatal("kv: WithContinue can only be used with ranged requests");
  }
  // In a multi request Kv2Item writes key, value, flags, generation and TTL per item, so the
  // request's own copies must be unset. storGen stays allowed because it travels in the header.
  if (req.multi) {
    if (req.op != opPut && req.op != opDelete) {
      Fatal("kv: incorrect MULTI command, only PUT and DELETE supported");
    }
    if (!req.key.empty()) Fatal("kv: non-empty key for multi command");
    if (!req.val.empty()) Fatal("kv: non-empty val for multi command");
    if (req.itemFlags != 0) Fatal("kv: non-empty item flags for multi command");
    if (req.itemGen != 0) Fatal("kv: non-zero item generation for multi command");
    if (req.ttl != 0) Fatal("kv: non-zero TTL for multi command");
    if (req.rangeReq) Fatal("kv: range request for multi command");
  }
  if (req.contKey) {
    // The continue key becomes the start of the range while val stays as it was. The flag reaches
    // the message through msgFlags, so WriteHeader must run after Prepare.
    req.msgFlags |= SkipEqual;
    req.key = *req.contKey;
  }
  if ((req.op == opWatchRange || (req.op == opGet && req.getRanged)) && !req.rangeReq) {
    // Exactly the key itself: [key, key + 0x00).
    req.val = req.key;
    // For key "ab" the end is "ab" plus a zero byte, the very next string in byte order, so no
    // other key fits between.
    req.val.push_back('\0');
    SetRange(req);
  }
}

OpCtx BuildRequest(Op op, std::string_view key, std::string_view val, bool multi,
                   const OpOpts& opts) {
  OpCtx req;
  req.op = op;
  req.key = std::string(key);
  req.val = std::string(val);
  req.multi = multi;
  for (const auto& opt : opts) {
    // Empty options are skipped. A later option can overwrite what an earlier one set, and Prepare
    // sees only the combined outcome.
    if (opt) opt(req);
  }
  Prepare(req);
  return req;
}

size_t ItemSize(const KV& kv) { return kItemHeadSize + kv.Key.size() + kv.Value.size(); }

// The span must hold at least the 104 header bytes, since the last field ends exactly there.
void WriteHeader(std::span<uint8_t> msg, const OpCtx& req, uint32_t max_size, uint32_t items_size) {
  Put<uint32_t>(msg, kOffOp, static_cast<uint32_t>(req.op));
  Put<uint32_t>(msg, kOffFlags, req.msgFlags);
  Put<uint64_t>(msg, kOffStorageGeneration, req.storGen);
  Put<uint32_t>(msg, kOffMaxSize, max_size);
  Put<uint32_t>(msg, kOffSize, items_size);
}

size_t Kv2Item(std::span<uint8_t> at, const KV& kv) {
  // The cast drops fractions toward zero, so 1.5 seconds is sent as 1.
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(kv.TTL).count();
  Put<uint64_t>(at, kItemOffGeneration, kv.Generation);
  // A negative time to live would wrap around to an almost endless one.
  Put<uint64_t>(at, kItemOffTTL, ttl < 0 ? 0 : static_cast<uint64_t>(ttl));
  Put<uint32_t>(at, kItemOffFlags, kv.Flags);
  Put<uint32_t>(at, kItemOffSize, static_cast<uint32_t>(ItemSize(kv)));
  Put<uint32_t>(at, kItemOffKeySize, static_cast<uint32_t>(kv.Key.size()));
  // The value offset counts from the end of the item head, not from its start. With key "abc" it
  // is 3, and the value begins at byte 59 of the item.
  Put<uint32_t>(at, kItemOffValueOffset, static_cast<uint32_t>(kv.Key.size()));
  Put<uint32_t>(at, kItemOffValueSize, static_cast<uint32_t>(kv.Value.size()));
  if (!kv.Key.empty()) std::memcpy(at.data() + kItemHeadSize, kv.Key.data(), kv.Key.size());
  if (!kv.Value.empty()) {
    std::memcpy(at.data() + kItemHeadSize + kv.Key.size(), kv.Value.data(), kv.Value.size());
  }
  return ItemSize(kv);
}

base::Result<Reply> ParseReply(std::span<const uint8_t> msg) {
  Reply r;
  // This must come first: it covers the header loads below and keeps the later subtraction from
  // wrapping.
  if (msg.size() < kHeaderSize) return {{}, Protocol()};
  r.flags = Load<uint32_t>(msg, kOffFlags);
  r.storage_generation = Load<uint64_t>(msg, kOffStorageGeneration);
  const uint64_t size = Load<uint32_t>(msg, kOffSize);
  // A 110-byte message leaves 6 bytes for items, so a size of 10 is refused. Bytes beyond the
  // stated size are ignored.
  if (size > msg.size() - kHeaderSize) return {{}, Protocol()};
  auto items = msg.subspan(kHeaderSize, size);
  uint64_t off = 0;
  while (off < size) {
    const uint64_t left = size - off;
    // The head must fit before its fields are loaded, so a tail shorter than 56 bytes fails the
    // whole reply.
    if (left < kItemHeadSize) return {{}, Protocol()};
    auto it = items.subspan(off);
    const uint64_t declared = Load<uint32_t>(it, kItemOffSize);
    const uint64_t key_size = Load<uint32_t>(it, kItemOffKeySize);
    const uint64_t value_offset = Load<uint32_t>(it, kItemOffValueOffset);
    const uint64_t value_size = Load<uint32_t>(it, kItemOffValueSize);
    // A 3-byte key and a 5-byte value give a step of 64. The step is never below 56, so the loop
    // advances even on empty items.
    const uint64_t step = kItemHeadSize + key_size + value_size;
    // The value is bounded through its own offset, apart from the key, because the sender chooses
    // where it starts.
    if (declared > left || kItemHeadSize + key_size > left ||
        kItemHeadSize + value_offset + value_size > left || step > left) {
      return {{}, Protocol()};
    }
    KV kv;
    kv.Key.assign(reinterpret_cast<const char*>(it.data() + kItemHeadSize), key_size);
    kv.Value.assign(reinterpret_cast<const char*>(it.data() + kItemHeadSize + value_offset),
                    value_size);
    kv.Generation = Load<uint64_t>(it, kItemOffGeneration);
    kv.Flags = Load<uint32_t>(it, kItemOffFlags);
    const uint64_t ttl = Load<uint64_t>(it, kItemOffTTL);
    // Seconds beyond what nanoseconds can hold are clamped rather than wrapped.
    constexpr uint64_t kMaxTTL =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000000);
    // The limit is 9223372036 seconds, and clamping before the cast also keeps huge values from
    // turning negative.
    kv.TTL = std::chrono::seconds(static_cast<int64_t>(ttl > kMaxTTL ? kMaxTTL : ttl));
    r.items.push_back(std::move(kv));
    off += step;
  }
  return {std::move(r), nullptr};
}

}  // namespace kvstore::wire
