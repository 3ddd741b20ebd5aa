/*
 * Builds the options of a call as closures that edit an OpCtx when they are applied. Where two of
 * them set the same field, the one applied later wins, except that message flags add up.
 */
#include <utility>

#include "kvstore/kvstore.h"
#include "kvstore/wire.h"

namespace kvstore {

const base::Error ErrMsgTooBig = base::NewError("kv: max message size exceeded");

// Adds one to the last byte that is not 0xFF, giving the first key past the prefix: "/p/" gives
// "/p0" and "a\xFF" gives "b". A key of nothing but 0xFF bytes gives an empty string.
std::string GetPrefix(std::string_view key) {
  std::string end(key);
  while (!end.empty() && static_cast<uint8_t>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return end;
  end.back() = static_cast<char>(static_cast<uint8_t>(end.back()) + 1);
  return end;
}

OpOpt WithFlags(Flag f) {
  return [f](OpCtx& r) { r.msgFlags |= f; };
}

OpOpt WithItemFlags(ItemFlag f) {
  return [f](OpCtx& r) { r.itemFlags = f; };
}

OpOpt WithStorageGeneration(uint64_t g) {
  return [g](OpCtx& r) { r.storGen = g; };
}

OpOpt WithItemGeneration(uint64_t g) {
  return [g](OpCtx& r) { r.itemGen = g; };
}

OpOpt WithTTL(std::chrono::nanoseconds d) {
  return [d](OpCtx& r) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A negative duration must not wrap around to an almost endless time to live.
    r.ttl = s < 0 ? 0 : static_cast<uint64_t>(s);
  };
}

OpOpt WithPrefix() {
  return [](OpCtx& r) {
    // r.key must already be set here, and any earlier r.val is replaced by the range end.
    r.val = GetPrefix(r.key);
    wire::SetRange(r);
  };
}

OpOpt WithRange(std::string end) {
  return [end = std::move(end)](OpCtx& r) {
    r.val = end;
    wire::SetRange(r);
  };
}

OpOpt WithFromKey() { return WithRange(""); }

OpOpt WithContinue(std::string key) {
  return [key = std::move(key)](OpCtx& r) { r.contKey = key; };
}

OpOpt WithGetRanged() {
  return [](OpCtx& r) { r.getRanged = true; };
}

OpOpt WithErrorHandler(ErrorHandler fn) {
  return [fn = std::move(fn)](OpCtx& r) { r.watchHandleErrorFn = fn; };
}

OpOpt WithKeysOnlyState() {
  return [](OpCtx& r) { r.watchKeysOnly = true; };
}

}  // namespace kvstore
