// Random (version 4) UUIDs in the canonical lower-case text "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
// The bytes come from the cryptographic random source; when it fails the process ends, since a
// caller cannot do anything sound with an id that may not be unique.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using UUIDBytes = std::array<uint8_t, 16>;

// Fills buf with n random bytes; false when the source failed.
using RandomSource = std::function<bool(uint8_t* buf, size_t n)>;

// The process's cryptographic random source (OpenSSL RAND_bytes).
bool CryptoRandom(uint8_t* buf, size_t n);

// A new random UUID. A failing random source ends the process with status 2 after writing the
// reason to standard error.
std::string NewUUID();
std::string NewUUID(const RandomSource& random);

// The text of 16 bytes, after setting the version (4) and variant (RFC 4122) bits.
std::string UUIDv4Text(UUIDBytes bytes);

// Parses the canonical 36-character form (either case).
Result<UUIDBytes> ParseUUID(std::string_view text);

}  // namespace base
