/*
 * Turns 16 random bytes into dashed version 4 text and reads such text back. NewUUID fills the
 * bytes from a random source, ends the process if that fails, and otherwise leaves the formatting
 * to UUIDv4Text. ParseUUID checks only the layout and the digits, so it accepts other versions and
 * variants.
 */
#include "base/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>

#include "base/process.h"
#include "base/sprintf.h"

namespace base {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDashAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

bool CryptoRandom(uint8_t* buf, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so larger requests are filled in pieces.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(buf, chunk) != 1) return false;
    buf += chunk;
    n -= chunk;
  }
  return true;
}

std::string NewUUID() { return NewUUID(CryptoRandom); }

std::string NewUUID(const RandomSource& random) {
  UUIDBytes bytes{};
  if (!random(bytes.data(), bytes.size())) {
    // A source other than OpenSSL may leave its error queue empty; code is then 0 and the default
    // reason stands.
    unsigned long code = ERR_get_error();
    char reason[256] = "unknown reason";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    std::fprintf(stderr, "%s\n", Sprintf("uuid: the random source failed: %s", reason).c_str());
    ExitProcess(2);
  }
  return UUIDv4Text(bytes);
}

std::string UUIDv4Text(UUIDBytes bytes) {
  bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); i++) {
    // Dashes before these bytes land at text positions 8, 13, 18 and 23, where IsDashAt expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

Result<UUIDBytes> ParseUUID(std::string_view text) {
  UUIDBytes bytes{};
  auto invalid = [&] { return Result<UUIDBytes>{{}, Errorf("invalid UUID %q", text)}; };
  if (text.size() != 36) return invalid();
  size_t b = 0;
  for (size_t i = 0; i < text.size();) {
    if (IsDashAt(i)) {
      if (text[i] != '-') return invalid();
      i++;
      continue;
    }
    int hi = HexValue(text[i]);
    int lo = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    // Four fixed dashes leave 32 digits, so b ends at 16 and stays inside the array.
    if (hi < 0 || lo < 0 || IsDashAt(i + 1)) return invalid();
    bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return {bytes, nullptr};
}

}  // namespace base
