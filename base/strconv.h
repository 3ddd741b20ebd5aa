// Integer texts from users and files, read the way the system's tools always read them: the
// same accepted forms and the same error texts ("strconv.ParseInt: parsing \"x\": invalid
// syntax"), which scripts around the tools match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Why a number was refused; NumError wraps one of these.
extern const Error ErrSyntax;  // "invalid syntax"
extern const Error ErrRange;   // "value out of range"

// "strconv.<func>: parsing <quoted input>: <reason>".
class NumError : public ErrorBase {
 public:
  NumError(std::string func, std::string num, Error err)
      : func(std::move(func)), num(std::move(num)), err(std::move(err)) {}
  std::string Text() const override;
  Error Unwrap() const override { return err; }

  const std::string func, num;
  const Error err;
};

// A signed integer of `bits` bits in base 2 to 36, or with base 0 in the base its prefix names
// ("0x", "0o", "0b", a leading "0" for octal, decimal otherwise; underscores may then separate
// digits). An optional sign comes first. Out of range gives the nearest limit and ErrRange.
Result<int64_t> ParseInt(std::string_view s, int base, int bits = 64);
// The same without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base, int bits = 64);
// A decimal int: ParseInt(s, 10, 64) with "Atoi" in its error.
Result<int64_t> Atoi(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
Result<bool> ParseBool(std::string_view s);

}  // namespace base
