/*
 * Applies request options to a KVOperation, orders range results and names event types. Options
 * are closures that change the operation in place, so a later one overrides an earlier one.
 */
#include "tolmar2/pkg/keyvalue/keyvalue.h"

#include <algorithm>
#include <cstdio>

#include "base/process.h"

namespace tolmar2::keyvalue {

namespace {

[[noreturn]] void Stop(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  base::AbortTask(message);
}

}  // namespace

void KVOperation::ApplyOptions(const std::vector<Option>& opts) {
  for (const auto& opt : opts) {
    // An empty std::function throws when called, so it is skipped.
    if (opt) opt(*this);
  }
  // Checked after the options have run, so the order in which the two generations were set does
  // not matter.
  if (StorageGeneration != 0 && ItemGeneration != 0) {
    Stop("both item and storage generation cannot be set simultaneously");
  }
  if (Create && ItemGeneration != 0) {
    Stop("a key cannot be created along with ensuring its item generation");
  }
}

KVOption WithPrefix() {
  return [](KVOperation& op) { op.Prefix = true; };
}

KVOption WithTTL(std::chrono::nanoseconds ttl) {
  return [ttl](KVOperation& op) { op.TTL = ttl; };
}

void RangeResult::Sort() {
  std::stable_sort(Kvs.begin(), Kvs.end(), [](const KeyValue& a, const KeyValue& b) {
    return a.Generation < b.Generation;
  });
}

std::string String(KeyWatchEventType t) {
  switch (t) {
    case KeyDeleted:
      return "KeyDeleted";
    case KeyPut:
      return "KeyPut";
    case KeyExpired:
      return "KeyExpired";
    case WatchError:
      return "WatchError";
  }
  return "Unknown";
}

}  // namespace tolmar2::keyvalue
