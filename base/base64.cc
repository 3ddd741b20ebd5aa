/*
 * Converts bytes to padded base64 text and back, three bytes to four characters. Encoding indexes
 * one of two 64-character strings; decoding uses 256-entry tables derived from the same strings on
 * first use, so the two directions cannot drift apart. Decoding stops at the first bad position
 * and discards what it had decoded so far.
 */
#include "base/base64.h"

#include <array>

#include "base/sprintf.h"

namespace base {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view Chars(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kURL ? kURLChars : kStdChars;
}

// Value of each byte in the alphabet, -1 outside it.
std::array<int8_t, 256> DecodeTable(std::string_view chars) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  // The uint8_t cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  for (size_t i = 0; i < chars.size(); i++) table[static_cast<uint8_t>(chars[i])] = int8_t(i);
  return table;
}

const std::array<int8_t, 256>& Table(Base64Alphabet alphabet) {
  static const std::array<int8_t, 256> std_table = DecodeTable(kStdChars);
  static const std::array<int8_t, 256> url_table = DecodeTable(kURLChars);
  return alphabet == Base64Alphabet::kURL ? url_table : std_table;
}

Error Corrupt(size_t at) { return NewError(Sprintf("illegal base64 data at input byte %d", at)); }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
  std::string_view chars = Chars(alphabet);
  std::string out;
  out.reserve(Base64EncodedLen(data.size()));
  size_t i = 0;
  // Widened through uint8_t, since a sign-extended byte such as 0xfb would overwrite the higher
  // bits of v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666F6F, which splits into 25, 38, 61, 47 and so gives "Zm9v".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += chars[v >> 18 & 0x3F];
    out += chars[v >> 12 & 0x3F];
    out += chars[v >> 6 & 0x3F];
    out += chars[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "f" is 0x660000, giving 25 and 32, hence "Zg==".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += chars[v >> 18 & 0x3F];
    out += chars[v >> 12 & 0x3F];
    out += rest == 2 ? chars[v >> 6 & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Encode(const std::vector<uint8_t>& data, Base64Alphabet alphabet) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                      alphabet);
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const auto& table = Table(alphabet);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int vals[4];
    int n = 0;  // characters of data in this quantum
    for (int k = 0; k < 4; k++) {
      size_t at = i + k;
      if (at >= text.size()) return {"", Corrupt(at)};  // quantum cut short
      char c = text[at];
      if (c == '=') {
        // Padding only in the last quantum, after at least two characters, and to its end.
        if (k < 2) return {"", Corrupt(at)};
        for (int j = k; j < 4; j++) {
          if (i + j >= text.size() || text[i + j] != '=') return {"", Corrupt(i + j)};
        }
        if (i + 4 != text.size()) return {"", Corrupt(i + 4)};
        // Leaves n at 2 or 3; the size check above makes this the last quantum.
        break;
      }
      int v = table[static_cast<uint8_t>(c)];
      if (v < 0) return {"", Corrupt(at)};
      vals[n++] = v;
    }
    uint32_t bits = 0;
    // Character k lands at bit 18 - 6k. "Zh==" gives 0x661000, whose low 16 bits are not zero, so
    // it is refused below.
    for (int k = 0; k < n; k++) bits |= static_cast<uint32_t>(vals[k]) << (18 - 6 * k);
    // Bits after the last byte must be zero, or two texts would decode to the same bytes.
    if ((n == 2 && (bits & 0xFFFF) != 0) || (n == 3 && (bits & 0xFF) != 0)) {
      // Names the last data character, the one that carries the stray bits.
      return {"", Corrupt(i + n - 1)};
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (n >= 3) out += static_cast<char>(bits >> 8 & 0xFF);
    if (n == 4) out += static_cast<char>(bits & 0xFF);
  }
  return {out, nullptr};
}

}  // namespace base
