/*
 * Converts the settings record to JSON text and back and implements the list operations on
 * capabilities. Decoding first reads every value into locals, with Field finding a key and
 * Unsigned checking a number, and assigns them to the record only after all have passed.
 * Compressing the text is left to the caller.
 */
#include "tolmar2/pkg/tolmar/proto/global_config.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace tolmar2::tolmar::proto {

namespace {

// The size test also keeps std::equal from reading past the end of b. The casts are needed because
// tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of key: an exact match first, else one that differs only in ASCII case.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // The parsed object keeps its keys sorted, so among several spellings the first in byte order
  // wins: "WATCHDOG_TIMEOUT" before "Watchdog_timeout".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A missing or null key is a success that leaves out untouched, so the caller's starting value
// stands.
base::Error Unsigned(const nlohmann::json& obj, const char* key, uint64_t& out, bool& present) {
  present = false;
  const nlohmann::json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  // Turns away -1, 1.5 and also 18446744073709551616, which no longer fits 64 bits and is
  // therefore parsed as a floating-point number.
  if (!v->is_number_unsigned()) {
    return base::NewError(std::string("global config: \"") + key + "\" is not an unsigned integer");
  }
  out = v->get<uint64_t>();
  present = true;
  return nullptr;
}

}  // namespace

bool Capabilities::Contain(const Capability& c) const {
  return std::find(begin(), end(), c) != end();
}

bool Capabilities::Include(const Capabilities& other) const {
  return std::all_of(other.begin(), other.end(), [&](const Capability& c) { return Contain(c); });
}

Capabilities Capabilities::Intersection(const Capabilities& other) const {
  Capabilities out;
  for (const auto& c : *this) {
    if (other.Contain(c)) out.push_back(c);
  }
  return out;
}

bool Capabilities::Equal(const Capabilities& other) const {
  return size() == other.size() && Include(other);
}

std::string Capabilities::ToString() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ",";
    out += (*this)[i];
  }
  return out;
}

const Capabilities& CurrentCapabilities() {
  // Never destroyed, so the list can still be used while other static objects are torn down.
  static const Capabilities* c = new Capabilities{"basic", "gc:rsp", "ob:nsag"};
  return *c;
}

std::string GlobalConfig::ToJSON() const {
  // The ordered type writes keys in the order they are added here.
  nlohmann::ordered_json j;
  j["capabilities"] = nlohmann::ordered_json::array();
  for (const auto& c : Capabilities) j["capabilities"].push_back(c);
  if (LockoutThreshold != 0) j["lockout_threshold"] = LockoutThreshold;
  if (SoftLockoutPeriod != 0) j["soft_lockout_period"] = SoftLockoutPeriod;
  if (WatchdogTimeout != 0) j["watchdog_timeout"] = WatchdogTimeout;
  // Tests presence, not value: a period of 0 is written, unlike a zero in the three fields above.
  if (ResourceSyncPeriod) j["resource_sync_period"] = *ResourceSyncPeriod;
  return j.dump();
}

base::Error GlobalConfig::UnmarshalJSON(std::string_view text) {
  // The last argument turns exceptions off; a parse failure gives a discarded value instead.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::NewError("global config: value is not valid JSON");
  if (!j.is_object()) return base::NewError("global config: value is not a JSON object");
  // Checked in full before anything changes, so a refused value leaves the record as it was.
  proto::Capabilities caps = Capabilities;
  // A null empties the list just as [] does, while a missing key keeps the current one.
  if (const auto* v = Field(j, "capabilities")) {
    if (v->is_null()) {
      caps.clear();
    } else if (!v->is_array()) {
      return base::NewError("global config: \"capabilities\" is not a list");
    } else {
      caps.clear();
      for (const auto& c : *v) {
        if (!c.is_string()) {
          return base::NewError("global config: \"capabilities\" holds a value that is not text");
        }
        caps.push_back(c.get<std::string>());
      }
    }
  }
  // Starting from the current values makes a missing key keep its setting.
  uint64_t lockout = LockoutThreshold, soft = SoftLockoutPeriod, watchdog = WatchdogTimeout;
  uint64_t rsp = 0;
  bool present = false, rsp_present = false;
  if (auto err = Unsigned(j, "lockout_threshold", lockout, present)) return err;
  if (auto err = Unsigned(j, "soft_lockout_period", soft, present)) return err;
  if (auto err = Unsigned(j, "watchdog_timeout", watchdog, present)) return err;
  if (auto err = Unsigned(j, "resource_sync_period", rsp, rsp_present)) return err;
  Capabilities = std::move(caps);
  LockoutThreshold = lockout;
  SoftLockoutPeriod = soft;
  WatchdogTimeout = watchdog;
  // Three outcomes: a number sets the period, null removes it and a missing key keeps it.
  if (rsp_present) {
    ResourceSyncPeriod = rsp;
  } else if (const auto* v = Field(j, "resource_sync_period"); v && v->is_null()) {
    ResourceSyncPeriod.reset();
  }
  return nullptr;
}

}  // namespace tolmar2::tolmar::proto
