// The settings read from the configuration file at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/core/settings.h"

namespace core {

inline constexpr std::string_view kConfigFile = "/etc/orvane/iscsi/config.json";

struct Config {
  std::string ClusterName;
  int64_t DwexLogLevel = 7;
  std::string LogPath = "/var/log/orvane";
  std::string VolumesRoot;
  std::string Subsystem = "SCST";
  std::string TargetcliLogLevel = "info";
  int64_t BlockCacheSize = 0;
  int64_t MonitorPort = 0;
  int64_t GetTimeout = 3000;  // milliseconds
  std::string MonitoringIp;
  int64_t MonitoringPort = 0;
  std::string RedirectPortal;
  int64_t HANodeAliveTimeout = 5;     // seconds
  int64_t HANodeUpGracePeriod = 10;   // seconds
  int64_t HANodeDownGracePeriod = 2;  // seconds
  int64_t MonitorGracePeriod = 0;     // seconds
  int64_t PrResponseTimeout = 10;     // seconds

  std::chrono::seconds GetMonitorGracePeriod() const {
    return std::chrono::seconds(MonitorGracePeriod);
  }
  std::chrono::seconds GetPrResponseTimeout() const {
    return std::chrono::seconds(PrResponseTimeout);
  }

  // The record as JSON, keys in field order (as the configuration display shows it).
  std::string ToJSON(int indent = -1) const;
  std::string ToString() const { return ToJSON(); }
};

// Decodes a configuration file's text over the defaults. Errors never quote the text (the file
// also holds the sealing key).
base::Result<Config> ParseConfig(std::string_view data);
base::Result<Settings> ParseSettings(std::string_view data);

// Refuses an integer setting outside the range in which it can work, naming the key and the
// range: a heartbeat time to live of 0 would store no heartbeat key at all, and a negative grace
// period or time limit is no wait. ParseConfig decodes any value; the readers below refuse.
base::Error ValidateConfig(const Config& config);

// Reads the configuration file: code EmptyConfig when it does not exist, "Can't read config"
// when it cannot be read, "Can't unmarshal config" when it is not a valid configuration (also a
// setting ValidateConfig refuses).
base::Result<Config> ReadConfig(std::string_view path = kConfigFile);

struct ConfigFile {
  Config config;
  Settings settings;
};
// Config and Settings from one reading of the file, with the errors of ReadConfig.
base::Result<ConfigFile> ReadConfigFile(std::string_view path = kConfigFile);

}  // namespace core
