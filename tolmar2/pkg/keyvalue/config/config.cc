/*
 * Converts backend configurations to and from JSON and checks their required fields. FromJSON
 * parses the text, finds each section and passes it to a section decoder, which reads field by
 * field through small typed helpers and stops at the first error. Decoding checks only types and
 * ranges; the Validate methods check for empty values, and FromJSON does not call them. ToJSON
 * writes the same keys, so what it writes can be read back, apart from Fake, which is not written.
 */
#include "tolmar2/pkg/keyvalue/config/config.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace tolmar2::keyvalue::config {

namespace {

using Json = nlohmann::ordered_json;

// Folds only A to Z, independent of the locale; other bytes must match exactly. "Cluster_Name"
// equals "cluster_name".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value for key: the exact match, else the first case-insensitive one; null when absent.
const Json* Find(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // The ordered JSON type keeps the order of the text, so "first" means first written: looking up
  // "endpoint" in {"Endpoint":"x","ENDPOINT":"y"} gives "x".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldAscii(i.key(), key)) return &i.value();
  }
  return nullptr;
}

// Callers pass the key as the code spells it and the wanted type, never the value found, which
// keeps input out of the message.
base::Error TypeError(std::string_view key, std::string_view want) {
  return base::NewError("json: cannot decode \"" + std::string(key) + "\": want " +
                        std::string(want));
}

// Each Decode* leaves the target unchanged on a missing key or null.
base::Error DecodeString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return TypeError(key, "string");
  out = v->get<std::string>();
  return nullptr;
}

base::Error DecodeBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_boolean()) return TypeError(key, "boolean");
  out = v->get<bool>();
  return nullptr;
}

base::Error DecodeInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return nullptr;
  // The library counts unsigned numbers as integers too, and its parser stores numbers without a
  // minus sign as unsigned. Negative ones are therefore taken here and the others below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return nullptr;
  }
  // An unsigned value can exceed the signed range: 9223372036854775807 is accepted,
  // 9223372036854775808 falls through to the error.
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = int64_t(v->get<uint64_t>());
    return nullptr;
  }
  return TypeError(key, "64-bit integer");
}

base::Error DecodeUint32(const Json& obj, std::string_view key, std::optional<uint32_t>& out) {
  const Json* v = Find(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    out = uint32_t(v->get<uint64_t>());
    return nullptr;
  }
  // Handles numbers stored as signed, such as -1, which is refused. An unsigned value too large
  // for the test above fails here as well: 4294967296 stays over the limit.
  if (v->is_number_integer() && v->get<int64_t>() >= 0 &&
      v->get<int64_t>() <= int64_t(std::numeric_limits<uint32_t>::max())) {
    out = uint32_t(v->get<int64_t>());
    return nullptr;
  }
  return TypeError(key, "unsigned 32-bit integer");
}

// Fields are written straight into c, so after an error it may be partly filled; the caller must
// then discard it, as FromJSON does.
base::Error DecodeOrvane(const Json& obj, OrvaneKVConfig& c) {
  if (!obj.is_object()) return TypeError("orvane_kv", "object");
  if (auto err = DecodeString(obj, "cluster_name", c.ClusterName)) return err;
  if (auto err = DecodeInt(obj, "dwex_log_level", c.DwexLogLevel)) return err;
  if (auto err = DecodeBool(obj, "disable_dwex_log", c.DisableDwexLogHandler)) return err;
  if (auto err = DecodeString(obj, "endpoint", c.Endpoint)) return err;
  return DecodeUint32(obj, "master_change_event_delay", c.MasterChangeEventDelay);
}

base::Error DecodeEtcd(const Json& obj, Etcdv3Config& c) {
  if (!obj.is_object()) return TypeError("etcdv3", "object");
  if (const Json* v = Find(obj, "cluster_endpoints"); v && !v->is_null()) {
    if (!v->is_array()) return TypeError("cluster_endpoints", "array of strings");
    // Collected separately so that a bad element halfway through leaves the existing endpoints
    // untouched.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return TypeError("cluster_endpoints", "array of strings");
      list.push_back(e.get<std::string>());
    }
    c.ClusterEndpoints = std::move(list);
  } else if (v) {
    // Reached only for an explicit null, which empties the list, whereas a missing key leaves it
    // as it was.
    c.ClusterEndpoints.clear();
  }
  return DecodeString(obj, "node_id", c.NodeId);
}

}  // namespace

base::Error OrvaneKVConfig::Validate() const {
  if (ClusterName.empty()) {
    return base::NewError(
        "orvane config validation: cluster name is empty, possibly node is not registered in "
        "cluster");
  }
  return nullptr;
}

base::Error Etcdv3Config::Validate() const {
  // Endpoints are checked before the node identifier, so a default configuration reports the
  // missing endpoints.
  if (ClusterEndpoints.empty()) {
    return base::NewError("etcdv3 config validation error: cluster endpoints are absent");
  }
  if (NodeId.empty()) {
    return base::NewError("etcdv3 config validation error: node identifier is empty");
  }
  return nullptr;
}

std::string Backend::ClusterId() const { return OrvaneKV ? OrvaneKV->ClusterName : ""; }

void Backend::SetClusterId(std::string id) {
  if (OrvaneKV) OrvaneKV->ClusterName = std::move(id);
}

std::string Backend::Endpoint() const { return OrvaneKV ? OrvaneKV->Endpoint : ""; }

void Backend::SetEndpoint(std::string endpoint) {
  if (OrvaneKV) OrvaneKV->Endpoint = std::move(endpoint);
}

std::string Backend::ToJSON() const {
  Json j = Json::object();
  if (OrvaneKV) {
    Json o = Json::object();
    o["cluster_name"] = OrvaneKV->ClusterName;
    // Presence decides, not the value: a level of 0 is written, as is a delay of 0 below, because
    // absent and 0 are different settings.
    if (OrvaneKV->DwexLogLevel) o["dwex_log_level"] = *OrvaneKV->DwexLogLevel;
    if (OrvaneKV->DisableDwexLogHandler) o["disable_dwex_log"] = true;
    if (!OrvaneKV->Endpoint.empty()) o["endpoint"] = OrvaneKV->Endpoint;
    if (OrvaneKV->MasterChangeEventDelay) {
      o["master_change_event_delay"] = *OrvaneKV->MasterChangeEventDelay;
    }
    j["orvane_kv"] = std::move(o);
  }
  if (Etcdv3) {
    Json e = Json::object();
    e["cluster_endpoints"] = Etcdv3->ClusterEndpoints;
    e["node_id"] = Etcdv3->NodeId;
    j["etcdv3"] = std::move(e);
  }
  return j.dump();
}

base::Result<Backend> Backend::FromJSON(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value instead of throwing. So does a
  // number too large for a double, such as 1e400, even under a key that nothing reads.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded())
    return {{}, base::NewError("json: backend configuration is not valid JSON")};
  if (!j.is_object()) return {{}, TypeError("backend", "object")};
  Backend b;
  if (const Json* v = Find(j, "orvane_kv"); v && !v->is_null()) {
    // Decoded into a local and moved into b only on success; an error returns an empty Backend,
    // even if an earlier section was good.
    OrvaneKVConfig c;
    if (auto err = DecodeOrvane(*v, c)) return {{}, err};
    b.OrvaneKV = std::move(c);
  }
  if (const Json* v = Find(j, "etcdv3"); v && !v->is_null()) {
    Etcdv3Config c;
    if (auto err = DecodeEtcd(*v, c)) return {{}, err};
    b.Etcdv3 = std::move(c);
  }
  return {std::move(b), nullptr};
}

Backend NewOrvaneKVBackend(std::string cluster_name, const std::vector<OrvaneKVBackendOp>& ops) {
  Backend b;
  b.OrvaneKV = OrvaneKVConfig{};
  b.OrvaneKV->ClusterName = std::move(cluster_name);
  for (const auto& op : ops) {
    // Operations run in list order after the name is set, so a later one can override it. Empty
    // functions are skipped because calling one would throw.
    if (op) op(*b.OrvaneKV);
  }
  return b;
}

OrvaneKVBackendOp WithoutDwexLogHandler() {
  return [](OrvaneKVConfig& c) { c.DisableDwexLogHandler = true; };
}

}  // namespace tolmar2::keyvalue::config
