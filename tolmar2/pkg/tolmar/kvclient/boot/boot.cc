#include "tolmar2/pkg/tolmar/kvclient/boot/boot.h"

#include "base/sprintf.h"
#include "tolmar2/pkg/logging/logging.h"

namespace tolmar2::tolmar::kvclient::boot {

const re2::RE2& timestampKeyRe() {
  // The prefix goes in unescaped: it holds no pattern characters.
  static const re2::RE2* re =
      new re2::RE2(base::Sprintf("^%s/([[:alnum:]]+)$", kTimestampKeyPrefix));
  return *re;
}

const base::Entry& PackageLog() {
  static const base::Entry* e =
      new base::Entry(logging::NewComponent("boot_timestamp", &timestampKeyRe()));
  return *e;
}

namespace {
[[maybe_unused]] const bool kPackageStarted = (PackageLog(), true);
}  // namespace

}  // namespace tolmar2::tolmar::kvclient::boot
