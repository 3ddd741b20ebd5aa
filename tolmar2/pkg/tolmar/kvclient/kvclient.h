// Decoding of the HA library's compressed stored values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolmar2::tolmar::kvclient {

// Settings documents are small; anything this large is corrupt or hostile.
inline constexpr size_t kMaxDecompressedSize = size_t{16} << 20;

// The decompressed text of a zlib stream (no preset dictionary), refused past max_size bytes.
base::Result<std::string> Decompress(std::string_view data, size_t max_size = kMaxDecompressedSize);

// Decodes the first JSON value of a zlib-compressed text into target, which has
// `base::Error UnmarshalJSON(std::string_view)`. A bad stream or bad JSON is the error.
base::Error UnmarshalJSONValue(std::string_view data, std::string& first_value);

template <class T>
base::Error Unmarshal(std::string_view data, T& target) {
  std::string value;
  if (auto err = UnmarshalJSONValue(data, value)) return err;
  return target.UnmarshalJSON(value);
}

// zlib stream of data, for writers and tests.
std::string Compress(std::string_view data);

}  // namespace tolmar2::tolmar::kvclient
