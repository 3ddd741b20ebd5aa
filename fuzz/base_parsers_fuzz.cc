// The base parsers of outside text. The first byte picks the parser; each checks a property.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "fuzz/check.h"

namespace {

using fuzz::Check;

void Time(std::string_view text) {
  auto [t, err] = base::Time::ParseRFC3339(text);
  if (err) return;
  // A parsed time formats to text that parses back to the same instant and zone.
  const std::string out = t.FormatRFC3339Nano();
  auto [again, err2] = base::Time::ParseRFC3339(out);
  Check(err2 == nullptr, "a formatted time parses");
  Check(again.unix_sec == t.unix_sec && again.nsec == t.nsec &&
            again.utc_offset_sec == t.utc_offset_sec,
        "time round trip");
  Check(again.FormatRFC3339Nano() == out, "time formats to itself");
}

void Base64(std::string_view text, base::Base64Alphabet alphabet) {
  auto [raw, err] = base::Base64Decode(text, alphabet);
  if (err) return;
  const std::string enc = base::Base64Encode(raw, alphabet);
  auto [again, err2] = base::Base64Decode(enc, alphabet);
  Check(err2 == nullptr && again == raw, "base64 round trip");
  Check(base::Base64Encode(again, alphabet) == enc, "base64 encodes to itself");
}

void Path(std::string_view text) {
  const std::string clean = base::CleanPath(text);
  Check(!clean.empty(), "a clean path is never empty");
  Check(base::CleanPath(clean) == clean, "cleaning is idempotent");
  Check(clean.find("//") == std::string::npos, "no doubled separator");
}

void Format(std::string_view fmt) {
  // Widths and precisions are bounded by who writes formats (our code); keep the fuzzer there.
  size_t digits = 0;
  for (char c : fmt) {
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 3) return;
  }
  const std::string out =
      base::Sprintf(fmt, 42, -7, "text", 3.5, true, std::string("x\n\"y"), uint64_t{1} << 63);
  Check(out.size() <= fmt.size() * 1100 + 200, "output bounded by the widths");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      Time(text);
      break;
    case 1:
      Base64(text, base::Base64Alphabet::kStd);
      break;
    case 2:
      Base64(text, base::Base64Alphabet::kURL);
      break;
    case 3:
      Path(text);
      break;
    default:
      Format(text);
      break;
  }
  return 0;
}
