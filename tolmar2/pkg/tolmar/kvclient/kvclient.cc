/*
 * Reads and writes stored values, which are kept as zlib streams. Compress produces such a stream
 * and Decompress inflates it under a size limit; UnmarshalJSONValue chains decompression and
 * parsing and hands back the first JSON value as text. The reading side reports bad data as an
 * error value.
 */
#include "tolmar2/pkg/tolmar/kvclient/kvclient.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"

namespace tolmar2::tolmar::kvclient {

namespace {

// Keeps the inflater closed on every way out.
struct inflater {
  z_stream s{};
  bool open = false;
  ~inflater() {
    if (open) inflateEnd(&s);
  }
};

}  // namespace

base::Result<std::string> Decompress(std::string_view data, size_t max_size) {
  inflater z;
  // zlib declares this pointer without const but does not write through it.
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.s.avail_in = static_cast<uInt>(data.size());
  if (inflateInit(&z.s) != Z_OK) return {"", base::NewError("zlib: cannot start the decompressor")};
  z.open = true;
  std::string out;
  char buf[16384];
  while (true) {
    z.s.next_out = reinterpret_cast<Bytef*>(buf);
    z.s.avail_out = sizeof(buf);
    int rc = inflate(&z.s, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.s.avail_out);
    // A few stored bytes can inflate to gigabytes: stop before memory does.
    if (out.size() > max_size) {
      return {"", base::NewError(base::Sprintf("zlib: value larger than %d bytes", max_size))};
    }
    // The end of the stream decides; input bytes after it are ignored.
    if (rc == Z_STREAM_END) return {std::move(out), nullptr};
    if (rc == Z_NEED_DICT) return {"", base::NewError("zlib: invalid dictionary")};
    if (rc == Z_DATA_ERROR) {
      return {"", base::NewError(base::Sprintf("zlib: invalid stream: %s",
                                               z.s.msg ? z.s.msg : "corrupt data"))};
    }
    // No progress with no input left means a stream cut short, and empty input ends here too. With
    // input left, the loop goes round again with an emptied buffer.
    if (rc == Z_BUF_ERROR && z.s.avail_in == 0) {
      return {"", base::NewError("zlib: unexpected end of stream")};
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return {"", base::NewError(base::Sprintf("zlib: decompression failed (%d)", rc))};
    }
  }
}

base::Error UnmarshalJSONValue(std::string_view data, std::string& first_value) {
  auto [text, err] = Decompress(data);
  if (err) return err;
  nlohmann::json j;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(j, /*allow_exceptions=*/false);
  // Not strict: as a streaming decoder, the first value counts and what follows is left unread.
  bool ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json,
                                      /*strict=*/false);
  if (!ok || sax.is_errored()) return base::NewError("invalid JSON in stored value");
  // Written only on success, as compact text with sorted object names rather than the stored
  // spelling.
  first_value = j.dump();
  return nullptr;
}

std::string Compress(std::string_view data) {
  // Room for the worst case; compress then sets size to the bytes it used, and the string is cut
  // to that.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
           static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

}  // namespace tolmar2::tolmar::kvclient
