// Byte layout of the key-value message (type 576) as the client writes and reads it: the 104-byte
// header and the 56-byte item heads, little-endian (the nodes are x86-64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kvstore/kvstore.h"

namespace kvstore::wire {

inline constexpr size_t kHeaderSize = 104;
inline constexpr size_t kItemHeadSize = 56;

// Header offsets (the first 48 bytes belong to the storage library).
inline constexpr size_t kOffOp = 48;
inline constexpr size_t kOffFlags = 52;
inline constexpr size_t kOffStorageGeneration = 56;
inline constexpr size_t kOffMaxSize = 96;
inline constexpr size_t kOffSize = 100;

// Item head offsets.
inline constexpr size_t kItemOffGeneration = 0;
inline constexpr size_t kItemOffTTL = 8;
inline constexpr size_t kItemOffFlags = 32;
inline constexpr size_t kItemOffSize = 36;
inline constexpr size_t kItemOffKeySize = 40;
inline constexpr size_t kItemOffValueOffset = 44;
inline constexpr size_t kItemOffValueSize = 48;

// Stops the process with the message: misuse by the caller, not a failure.
[[noreturn]] void Fatal(const std::string& message);

// Applies the options in order to the request and runs Prepare.
OpCtx BuildRequest(Op op, std::string_view key, std::string_view val, bool multi,
                   const OpOpts& opts);
// Checks the request (fatal on contradictions) and completes it (continue key, implicit ranges).
void Prepare(OpCtx& req);
// Marks the request ranged; a plain read becomes a range read.
void SetRange(OpCtx& req);

// The bytes an item takes: 56 + key + value.
size_t ItemSize(const KV& kv);
// Writes the header fields the client owns; the library's 48 bytes and the reserved words are
// left as they are.
void WriteHeader(std::span<uint8_t> msg, const OpCtx& req, uint32_t max_size, uint32_t items_size);
// Writes one item at the start of `at` and returns the bytes it took.
size_t Kv2Item(std::span<uint8_t> at, const KV& kv);

struct Reply {
  uint32_t flags = 0;
  uint64_t storage_generation = 0;
  std::vector<KV> items;
};
// Parses a whole reply: every size and offset is checked against the reply (64-bit sums), any
// violation is ErrProtocol (2).
base::Result<Reply> ParseReply(std::span<const uint8_t> msg);

}  // namespace kvstore::wire
