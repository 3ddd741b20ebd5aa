// Configuration of the HA library's key-value backend and its JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolmar2::keyvalue::config {

struct OrvaneKVConfig {
  std::string ClusterName;
  std::optional<int64_t> DwexLogLevel;  // absent: 7
  bool DisableDwexLogHandler = false;
  std::string Endpoint;  // empty: found by the cluster name
  // Whole seconds; absent: 20, 0: no delay. 32 bits so that the period always fits in a
  // nanosecond duration.
  std::optional<uint32_t> MasterChangeEventDelay;

  base::Error Validate() const;
  OrvaneKVConfig Clone() const { return *this; }
  void SetMasterChangeEventDelay(uint32_t seconds) { MasterChangeEventDelay = seconds; }

  bool operator==(const OrvaneKVConfig&) const = default;
};

struct Etcdv3Config {
  std::vector<std::string> ClusterEndpoints;
  std::string NodeId;

  base::Error Validate() const;
  Etcdv3Config Clone() const { return *this; }

  bool operator==(const Etcdv3Config&) const = default;
};

using OrvaneKVBackendOp = std::function<void(OrvaneKVConfig&)>;

struct Backend {
  std::optional<OrvaneKVConfig> OrvaneKV;
  std::optional<Etcdv3Config> Etcdv3;
  bool Fake = false;  // no JSON form

  // Values own their storage, so a copy is already deep.
  Backend Clone() const { return *this; }

  // ClusterName and Endpoint of the OrvaneKV section; without it the readers give "" and the
  // writers do nothing.
  std::string ClusterId() const;
  void SetClusterId(std::string id);
  std::string Endpoint() const;
  void SetEndpoint(std::string endpoint);

  // {"orvane_kv": {...}, "etcdv3": {...}}; absent sections and empty optional fields left out.
  std::string ToJSON() const;
  // Keys match exactly, else ignoring ASCII case; unknown keys are ignored; numbers must be
  // integers in range. Errors never quote the input.
  static base::Result<Backend> FromJSON(std::string_view text);

  bool operator==(const Backend&) const = default;
};

Backend NewOrvaneKVBackend(std::string cluster_name,
                           const std::vector<OrvaneKVBackendOp>& ops = {});
OrvaneKVBackendOp WithoutDwexLogHandler();

}  // namespace tolmar2::keyvalue::config
