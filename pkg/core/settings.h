// Process-wide, read-only settings that the configuration file holds beside Config.
//
// They live apart from Config so that the record's JSON and display never carry the sealing key.
// The session installs them once at start; tests install their own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace core {

inline constexpr std::string_view kDefaultRedirectNamingAuthority = "io.orvane";

struct Settings {
  // As written in the file: 64 hexadecimal digits, or empty when the file sets none. Use
  // SealingKey(); never log or show this.
  std::string ChapSealingKey;
  std::string RedirectNamingAuthority{kDefaultRedirectNamingAuthority};

  // The 32-byte key, or an error (that never quotes the value) when it is absent or malformed.
  base::Result<std::array<uint8_t, 32>> SealingKey() const;
};

// Checks the settings read from a file: a ChapSealingKey that is set must be a key, and the
// naming authority an IQN's. Errors name the setting but never quote a key.
base::Error ValidateSettings(const Settings& settings);

// The installed settings (defaults until something is installed). The reference stays valid for
// the life of the process, also after a later Install.
const Settings& GetSettings();
void InstallSettings(Settings settings);

}  // namespace core
