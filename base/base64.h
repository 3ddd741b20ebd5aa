// Base64 in the two alphabets stored records use: standard (byte fields) and URL-safe (target
// ids), both padded with "=". Decoding is strict: only the alphabet's characters, full padding,
// no line breaks and zero bits after the last byte, so that every value has one encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

enum class Base64Alphabet {
  kStd,  // A-Z a-z 0-9 + /
  kURL,  // A-Z a-z 0-9 - _
};

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStd);
std::string Base64Encode(const std::vector<uint8_t>& data,
                         Base64Alphabet alphabet = Base64Alphabet::kStd);

// The decoded bytes, or an error "illegal base64 data at input byte N" naming the first byte
// that is wrong (value empty then).
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStd);

inline std::string Base64URLEncode(std::string_view data) {
  return Base64Encode(data, Base64Alphabet::kURL);
}
inline Result<std::string> Base64URLDecode(std::string_view text) {
  return Base64Decode(text, Base64Alphabet::kURL);
}

// Length of the padded encoding of n bytes.
constexpr size_t Base64EncodedLen(size_t n) { return (n + 2) / 3 * 4; }

}  // namespace base
