// The HTTP client's reading of an error answer, over any status and body. An error answer never
// reads as success or as nothing; a peer's error record keeps its text and code when written
// again and read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "pkg/core/codec.h"
#include "pkg/core/errors.h"
#include "pkg/rest/error_answer.h"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Any status a peer may send, 200 included (an answer that is not one).
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  base::Error err = rest::DecodeErrorAnswer(status, body);
  Check(err != nullptr, "an error answer is an error");
  const auto tcm = base::As<core::TcmError>(err);
  if (tcm == nullptr) {
    Check(err->Text().starts_with("Request failed: "), "an unreadable answer says so");
    return 0;
  }
  const core::ExitCode code = tcm->Code();
  Check(static_cast<int64_t>(code) != 0, "a peer's error never reads as success");
  Check(!err->Text().empty(), "a peer's error has a text");
  core::Json record = {{"message", err->Text()}, {"code", static_cast<int64_t>(code)}};
  base::Error again = rest::DecodeErrorAnswer(status, core::codec::Dump(record));
  const auto tcm2 = base::As<core::TcmError>(again);
  Check(tcm2 != nullptr && tcm2->Code() == code, "the code round trip");
  // Text goes out as UTF-8 (what is not becomes U+FFFD): compared in that form.
  auto utf8 = [](const std::string& s) { return core::codec::Dump(core::Json(s)); };
  Check(utf8(again->Text()) == utf8(err->Text()), "the text round trip");
  return 0;
}
