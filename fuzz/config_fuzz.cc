// The configuration reader: whatever parses displays as JSON that parses to the same display.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [settings, serr] = core::ParseSettings(text);
  (void)settings;
  base::IgnoreError(serr);  // only that it returns
  auto [config, err] = core::ParseConfig(text);
  if (err) return 0;
  const std::string once = config.ToJSON();
  auto [again, err2] = core::ParseConfig(once);
  fuzz::Check(err2 == nullptr && again.ToJSON() == once, "config display round trip");
  return 0;
}
