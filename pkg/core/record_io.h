// Shared encode and decode steps of the JSON records (internal to the package).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sprintf.h"
#include "pkg/core/codec.h"
#include "pkg/core/log.h"

namespace core::internal {

// The stored text of r. A failure is logged with marshal_fmt ("... %v: %v": record, error) and
// returned, so that no empty value is ever stored in its place.
template <class R>
base::Result<std::string> EncodeRecord(const R& r, std::string_view marshal_fmt) {
  auto res = codec::Marshal(r);
  if (res.err) {
    std::string text = base::Sprintf(marshal_fmt, r, res.err);
    Log().Errorf("%s", text);
    return {"", base::NewError(text)};
  }
  return res;
}

// Decodes data over r; on success r takes the generation and becomes Synced. A failure is
// logged and returned as a plain error made with unmarshal_fmt (record, error).
template <class R>
base::Error DecodeRecord(R* r, std::string_view data, uint64_t generation,
                         std::string_view unmarshal_fmt) {
  if (auto err = codec::Unmarshal(data, r)) {
    Log().Errorf("%v", err);
    return base::NewError(base::Sprintf(unmarshal_fmt, *r, err));
  }
  r->Generation = generation;
  r->State = ItemState::Synced;
  return nullptr;
}

}  // namespace core::internal
