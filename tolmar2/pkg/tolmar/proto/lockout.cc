/*
 * Writes a lockout state as a JSON object and reads it back. Reading checks only that the type is
 * text, so a word other than the three known ones is accepted as it is.
 */
#include "tolmar2/pkg/tolmar/proto/lockout.h"

#include <nlohmann/json.hpp>

namespace tolmar2::tolmar::proto {

namespace {

using Json = nlohmann::ordered_json;

// Folds only A to Z, whatever the locale.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string LockoutState::ToJSON() const {
  // Starts as an object so that an empty state gives {} and not null.
  Json j = Json::object();
  if (!Type.empty()) j["type"] = Type;
  return j.dump();
}

base::Result<LockoutState> LockoutState::FromJSON(std::string_view json) {
  Json j = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return {{}, base::NewError("lockout state: invalid JSON")};
  if (!j.is_object()) return {{}, base::NewError("lockout state: not a JSON object")};
  const Json* v = nullptr;
  auto it = j.find("type");
  if (it != j.end()) {
    v = &*it;
  } else {
    // Keys keep their order in the text, so the first spelling that matches wins.
    for (auto i = j.begin(); i != j.end(); ++i) {
      if (EqualFoldAscii(i.key(), "type")) {
        v = &i.value();
        break;
      }
    }
  }
  LockoutState s;
  // A null or missing key leaves Type empty.
  if (v && !v->is_null()) {
    if (!v->is_string()) return {{}, base::NewError("lockout state: \"type\" is not a string")};
    s.Type = v->get<std::string>();
  }
  return {s, nullptr};
}

}  // namespace tolmar2::tolmar::proto
