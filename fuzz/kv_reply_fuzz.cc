// The key-value client's reply parser over whatever a peer sends: every size and offset is checked
// against the message. Whatever parses writes back (header and items as the client lays them out)
// to bytes that parse to the same reply.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "kvstore/wire.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvstore::wire;
  auto [reply, err] = ParseReply(std::span<const uint8_t>(data, size));
  if (err) return 0;
  size_t items_size = 0;
  for (const auto& kv : reply.items) items_size += ItemSize(kv);
  Check(items_size <= size, "the items fit in the message they came in");
  std::vector<uint8_t> again(kHeaderSize + items_size);
  kvstore::OpCtx header;
  header.msgFlags = reply.flags;
  header.storGen = reply.storage_generation;
  WriteHeader(again, header, 0, static_cast<uint32_t>(items_size));
  size_t off = kHeaderSize;
  for (const auto& kv : reply.items) off += Kv2Item(std::span(again).subspan(off), kv);
  auto [twice, err2] = ParseReply(again);
  Check(err2 == nullptr, "a written reply parses");
  Check(twice.flags == reply.flags && twice.storage_generation == reply.storage_generation,
        "the header round trip");
  Check(twice.items == reply.items, "the items round trip");
  return 0;
}
