// The interface every stored record fulfils, and the store state each carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

// Where a record stands relative to the store.
enum class ItemState : int {
  None = 0,  // built in memory, not yet marked
  Synced = 1,
  Dirty = 2,
  Deleted = 4,
};

// The generation a record carries to be written or deleted whatever the store holds under its
// key. A record never stored carries 0 instead, and a write of it only creates: when another
// writer stored the key first, the write fails with the generation-check error. Deletes with 0
// stay unconditional.
inline constexpr uint64_t kForcedGeneration = ~uint64_t{0};

class KVer {
 public:
  virtual ~KVer() = default;
  // Fills the record from a stored value and takes the generation.
  virtual base::Error FromData(std::string_view data, uint64_t generation) = 0;
  // The value to store; an encoding failure (sealing, for instance) is an error, never an empty
  // value.
  virtual base::Result<std::string> GetData() const = 0;
  virtual uint64_t GetGeneration() const = 0;
  // Keys are byte strings (a LUN key may end in a NUL byte).
  virtual std::string GetKey() const = 0;
  virtual ItemState GetState() const = 0;
  // 0 means no time to live.
  virtual std::chrono::seconds GetTTL() const = 0;
  virtual void SetGeneration(uint64_t generation) = 0;
  virtual void SetState(ItemState state) = 0;
};

// The store state every record carries (never stored), with the default operations of KVer.
class KVItem : public KVer {
 public:
  uint64_t GetGeneration() const override { return Generation; }
  ItemState GetState() const override { return State; }
  std::chrono::seconds GetTTL() const override { return std::chrono::seconds(0); }
  void SetGeneration(uint64_t generation) override { Generation = generation; }
  void SetState(ItemState state) override { State = state; }

  ItemState State = ItemState::None;
  uint64_t Generation = 0;

 protected:
  KVItem() = default;
  KVItem(const KVItem&) = default;
  KVItem& operator=(const KVItem&) = default;

  // After a successful decode.
  void MarkRead(uint64_t generation) {
    Generation = generation;
    State = ItemState::Synced;
  }
};

}  // namespace core
