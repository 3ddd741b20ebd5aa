#include "pkg/core/config.h"

#include <errno.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"

namespace core {
namespace {

using Json = nlohmann::ordered_json;

struct FieldRef {
  const char* name;
  std::variant<std::string*, int64_t*> target;
};

std::vector<FieldRef> ConfigFields(Config& c) {
  return {
      {"ClusterName", &c.ClusterName},
      {"DwexLogLevel", &c.DwexLogLevel},
      {"LogPath", &c.LogPath},
      {"VolumesRoot", &c.VolumesRoot},
      {"Subsystem", &c.Subsystem},
      {"TargetcliLogLevel", &c.TargetcliLogLevel},
      {"BlockCacheSize", &c.BlockCacheSize},
      {"MonitorPort", &c.MonitorPort},
      {"GetTimeout", &c.GetTimeout},
      {"MonitoringIp", &c.MonitoringIp},
      {"MonitoringPort", &c.MonitoringPort},
      {"RedirectPortal", &c.RedirectPortal},
      {"HANodeAliveTimeout", &c.HANodeAliveTimeout},
      {"HANodeUpGracePeriod", &c.HANodeUpGracePeriod},
      {"HANodeDownGracePeriod", &c.HANodeDownGracePeriod},
      {"MonitorGracePeriod", &c.MonitorGracePeriod},
      {"PrResponseTimeout", &c.PrResponseTimeout},
  };
}

std::vector<FieldRef> SettingsFields(Settings& s) {
  return {
      {"ChapSealingKey", &s.ChapSealingKey},
      {"RedirectNamingAuthority", &s.RedirectNamingAuthority},
  };
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const FieldRef* Match(const std::vector<FieldRef>& fields, std::string_view key) {
  for (const FieldRef& f : fields) {
    if (key == f.name) return &f;
  }
  for (const FieldRef& f : fields) {
    if (EqualFold(key, f.name)) return &f;
  }
  return nullptr;
}

// The kind of a JSON value for an error text; never the value itself (the file holds a key).
std::string Kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
      return "number with a fraction or exponent";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "number";
    default:
      return "value";
  }
}

base::Error TypeError(const Json& j, std::string_view record, const FieldRef& f,
                      std::string_view type) {
  return base::NewError("json: cannot unmarshal " + Kind(j) + " into " + std::string(record) +
                        " field " + f.name + " of type " + std::string(type));
}

base::Error Decode(const Json& j, std::string_view record, const std::vector<FieldRef>& fields) {
  // A file of null (emptied, or a template's placeholder) is no settings: refused like any
  // other non-object rather than read as every default.
  if (j.is_null()) {
    return base::NewError("json: cannot unmarshal null into " + std::string(record) +
                          ": want an object of settings");
  }
  if (!j.is_object()) {
    return base::NewError("json: cannot unmarshal " + Kind(j) + " into " + std::string(record));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FieldRef* f = Match(fields, it.key());
    const Json& v = it.value();
    if (f == nullptr || v.is_null()) continue;
    if (auto* s = std::get_if<std::string*>(&f->target)) {
      if (!v.is_string()) return TypeError(v, record, *f, "string");
      **s = v.get<std::string>();
    } else {
      int64_t* n = std::get<int64_t*>(f->target);
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        *n = v.get<int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        *n = static_cast<int64_t>(v.get<uint64_t>());
      } else if (v.is_number_unsigned()) {
        return base::NewError(std::string("json: number out of range for ") + std::string(record) +
                              " field " + f->name + " of type int64");
      } else {
        return TypeError(v, record, *f, "int64");
      }
    }
  }
  return nullptr;
}

base::Result<Json> Parse(std::string_view data) {
  try {
    return {Json::parse(data.begin(), data.end()), nullptr};
  } catch (const Json::parse_error& e) {
    // The library's own text quotes the input it read last.
    if (e.byte > data.size()) return {Json(), base::NewError("unexpected end of JSON input")};
    return {Json(), base::NewError("invalid JSON at byte " + std::to_string(e.byte))};
  } catch (const Json::exception&) {
    // A number past the range of a double, even under a key nobody reads; the library's text
    // quotes it.
    return {Json(), base::NewError("invalid JSON: number out of range")};
  }
}

base::Result<std::string> ReadAll(std::string_view path) {
  auto [data, err] = base::ReadFile(std::string(path));
  if (!err) return {std::move(data), nullptr};
  if (base::ErrnoOf(err) == ENOENT) return {"", ErrorWithCode(ExitCode::EmptyConfig, err->Text())};
  return {"", Error(err, "Can't read config")};
}

base::Result<Config> ConfigFromJson(const Json& j) {
  Config c;
  auto fields = ConfigFields(c);
  if (base::Error err = Decode(j, "Config", fields)) return {Config{}, err};
  c.VolumesRoot = base::CleanPath(c.VolumesRoot);
  return {std::move(c), nullptr};
}

base::Result<Settings> SettingsFromJson(const Json& j) {
  Settings s;
  auto fields = SettingsFields(s);
  if (base::Error err = Decode(j, "Settings", fields)) return {Settings{}, err};
  if (base::Error err = ValidateSettings(s)) return {Settings{}, err};
  return {std::move(s), nullptr};
}

// The range in which an integer setting works. Every wait is bounded by a day: a longer
// heartbeat, grace period or request limit is a mistaken unit, and the bound keeps each deadline
// far from the clocks' overflow.
struct Range {
  const char* key;
  int64_t Config::*field;
  int64_t min;
  int64_t max;
  const char* unit;  // empty: none
};

constexpr int64_t kDaySeconds = 24 * 60 * 60;

const Range kRanges[] = {
    // Handed to the storage library as an int.
    {"DwexLogLevel", &Config::DwexLogLevel, std::numeric_limits<int32_t>::min(),
     std::numeric_limits<int32_t>::max(), ""},
    // A size the backing devices take as unsigned.
    {"BlockCacheSize", &Config::BlockCacheSize, 0, std::numeric_limits<int64_t>::max(), ""},
    // MonitorPort is not read: the tool's display fills it.
    {"GetTimeout", &Config::GetTimeout, 1, kDaySeconds * 1000, "milliseconds"},
    {"MonitoringPort", &Config::MonitoringPort, 0, 65535, ""},
    // 0 stores no heartbeat key: the manager would never see the node up.
    {"HANodeAliveTimeout", &Config::HANodeAliveTimeout, 1, kDaySeconds, "seconds"},
    {"HANodeUpGracePeriod", &Config::HANodeUpGracePeriod, 0, kDaySeconds, "seconds"},
    {"HANodeDownGracePeriod", &Config::HANodeDownGracePeriod, 0, kDaySeconds, "seconds"},
    {"MonitorGracePeriod", &Config::MonitorGracePeriod, 0, kDaySeconds, "seconds"},
    // 0 would give a reservation request no try at all.
    {"PrResponseTimeout", &Config::PrResponseTimeout, 1, kDaySeconds, "seconds"},
};

std::string RangeText(const Range& r) {
  if (r.max == std::numeric_limits<int64_t>::max()) return std::to_string(r.min) + " or more";
  std::string text = std::to_string(r.min) + " to " + std::to_string(r.max);
  if (*r.unit != '\0') text += std::string(" (") + r.unit + ")";
  return text;
}

}  // namespace

base::Error ValidateConfig(const Config& config) {
  // A relative directory would be taken from wherever the program started: "/" under a unit.
  if (config.LogPath.empty() || config.LogPath[0] != '/') {
    return base::NewError(base::Sprintf("LogPath %q is not an absolute path", config.LogPath));
  }
  for (const Range& r : kRanges) {
    const int64_t v = config.*r.field;
    if (v < r.min || v > r.max) {
      return base::NewError(std::string(r.key) + " " + std::to_string(v) +
                            " is out of range: want " + RangeText(r));
    }
  }
  return nullptr;
}

std::string Config::ToJSON(int indent) const {
  Config copy = *this;
  Json j = Json::object();
  for (const FieldRef& f : ConfigFields(copy)) {
    std::visit([&](auto* p) { j[f.name] = *p; }, f.target);
  }
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

base::Result<Config> ParseConfig(std::string_view data) {
  auto [j, err] = Parse(data);
  if (err) return {Config{}, err};
  return ConfigFromJson(j);
}

base::Result<Settings> ParseSettings(std::string_view data) {
  auto [j, err] = Parse(data);
  if (err) return {Settings{}, err};
  return SettingsFromJson(j);
}

namespace {

// A file that does not decode names itself: the text is read on a terminal, far from the path.
base::Error Undecodable(std::string_view path, base::Error cause) {
  return Error(base::Wrap(std::move(cause), std::string(path)), "Can't unmarshal config");
}

}  // namespace

base::Result<Config> ReadConfig(std::string_view path) {
  auto [data, err] = ReadAll(path);
  if (err) return {Config{}, err};
  auto [config, derr] = ParseConfig(data);
  if (!derr) derr = ValidateConfig(config);
  if (derr) return {Config{}, Undecodable(path, derr)};
  return {std::move(config), nullptr};
}

base::Result<ConfigFile> ReadConfigFile(std::string_view path) {
  auto [data, err] = ReadAll(path);
  if (err) return {ConfigFile{}, err};
  auto [j, perr] = Parse(data);
  if (perr) return {ConfigFile{}, Undecodable(path, perr)};
  ConfigFile out;
  auto [config, cerr] = ConfigFromJson(j);
  if (!cerr) cerr = ValidateConfig(config);
  if (cerr) return {ConfigFile{}, Undecodable(path, cerr)};
  auto [settings, serr] = SettingsFromJson(j);
  if (serr) return {ConfigFile{}, Undecodable(path, serr)};
  out.config = std::move(config);
  out.settings = std::move(settings);
  return {std::move(out), nullptr};
}

}  // namespace core
