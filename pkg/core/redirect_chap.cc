#include "pkg/core/redirect_chap.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/core/errors.h"

namespace core {
namespace {

// The first `digits` hex digits of HMAC-SHA256(key, label || key id): one label per credential,
// so neither tells anything of the other, nor of the key.
std::string Derive(std::string_view key, std::string_view label, uint64_t key_id, size_t digits) {
  const std::string text = std::string(label) + "\n" + std::to_string(key_id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len) != nullptr;
  BugOn(!ok || len * 2 < digits, "HMAC-SHA256 failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (size_t i = 0; i < digits; ++i) {
    const unsigned char b = mac[i / 2];
    out[i] = kDigits[i % 2 == 0 ? b >> 4 : b & 15];
  }
  return out;
}

}  // namespace

RedirectChap DeriveRedirectChap(uint64_t key_id, std::string_view key) {
  return {
      .User = "orvane-proxy-" + std::to_string(key_id) + "-" +
              Derive(key, "orvane-target redirect CHAP user", key_id, 16),
      .Secret = Derive(key, "orvane-target redirect CHAP secret", key_id, 32),
  };
}

}  // namespace core
