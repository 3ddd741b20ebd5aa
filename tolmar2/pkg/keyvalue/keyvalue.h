// Request options, keys and values, key events and the store error of the HA library's
// key-value client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolmar2::keyvalue {

// Settings of one request; zero means "not set".
struct KVOperation {
  bool Prefix = false;
  uint64_t StorageGeneration = 0;
  uint64_t ItemGeneration = 0;
  std::chrono::nanoseconds TTL{0};
  bool NotStrictlyMaster = false;
  bool ExpireOnMasterChange = false;
  bool Create = false;

  using Option = std::function<void(KVOperation&)>;
  // Applies the options in order, then checks that they do not contradict each other; a
  // contradiction is a broken invariant of the caller and stops the process.
  void ApplyOptions(const std::vector<Option>& opts);
};

using KVOption = KVOperation::Option;

KVOption WithPrefix();
KVOption WithTTL(std::chrono::nanoseconds ttl);

struct KeyValue {
  uint64_t Generation = 0;
  std::string Key;
  std::string Value;  // bytes
  std::chrono::nanoseconds TTL{0};
  std::vector<KVOption> Ops;  // per-item options of multi-key writes
};

struct RangeResult {
  uint64_t Generation = 0;  // the store's generation at the read
  std::vector<KeyValue> Kvs;

  // Stable sort by ascending item generation.
  void Sort();
};

enum KeyWatchEventType : uint32_t {
  KeyDeleted = 0,
  KeyPut = 1,
  KeyExpired = 2,
  WatchError = 3,
};

// "KeyDeleted", "KeyPut", "KeyExpired", "WatchError"; "Unknown" for any other value.
std::string String(KeyWatchEventType t);

struct KeyWatchEvent {
  KeyWatchEventType Type = KeyDeleted;
  std::optional<KeyValue> KV;  // none for WatchError
  base::Error Error;           // set only for WatchError
};

// A store failure; the restart flag marks failures after which the connection to the store has
// to be re-established.
class Error : public base::ErrorBase {
 public:
  Error(base::Error orig, bool restart) : orig_(std::move(orig)), restart_(restart) {}
  std::string Text() const override { return base::ErrText(orig_); }
  base::Error Unwrap() const override { return orig_; }
  const base::Error& OriginalError() const { return orig_; }
  bool NeedsRestart() const { return restart_; }

 private:
  base::Error orig_;
  bool restart_;
};

}  // namespace tolmar2::keyvalue
