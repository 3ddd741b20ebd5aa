// printf-style texts with the verbs of the system's messages (Go's verbs), so message formats are
// written exactly as the system's texts give them:
//   %s %d %q %v %+v %T %t %p %f %x %X %c %% with flags "-", "+", "0", "#", " ", widths and
//   precisions ("%-16s", "%016x", "%.2f").
// %q quotes Go-style; %v of an error is its text ("<nil>" for none), of a list "[a b c]", of a
// record its ToString(); %p is "0x" and lower-case hex. A mismatch is written inline as Go does
// ("%!d(string=x)", "%!v(MISSING)", "%!(EXTRA ...)") rather than failing.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// A record that formats itself for %v (and %+v, with field names, if it has ToStringPlus).
template <class T>
concept Stringer = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};

class Arg {
 public:
  enum class Kind { kString, kInt, kUint, kBool, kDouble, kError, kList, kPointer, kStringer };

  Arg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  Arg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  Arg(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}
  Arg(bool b) : kind_(Kind::kBool), b_(b) {}
  template <std::signed_integral T>
  Arg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  Arg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}
  template <class T>
    requires std::is_enum_v<T>
  Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v)) {}
  Arg(double d) : kind_(Kind::kDouble), d_(d) {}
  Arg(float d) : kind_(Kind::kDouble), d_(d) {}
  Arg(const Error& e) : kind_(Kind::kError), err_(e), is_nil_(e == nullptr) {}
  template <class E>
    requires std::derived_from<E, ErrorBase>
  Arg(const std::shared_ptr<const E>& e) : Arg(Error(e)) {}
  template <class E>
    requires std::derived_from<E, ErrorBase>
  Arg(const std::shared_ptr<E>& e) : Arg(Error(e)) {}
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::kList) {
    list_.reserve(v.size());
    for (const auto& x : v) list_.emplace_back(x);
  }
  Arg(const void* p) : kind_(Kind::kPointer), u_(reinterpret_cast<uintptr_t>(p)) {}
  template <Stringer T>
  Arg(const T& v) : kind_(Kind::kStringer), s_(v.ToString()) {
    if constexpr (requires { v.ToStringPlus(); }) {
      s_plus_ = v.ToStringPlus();
    } else {
      s_plus_ = s_;
    }
  }

  // Appends this argument formatted with one verb; spec holds flags/width/precision/verb,
  // e.g. "%-16s".
  void Format(std::string& out, std::string_view spec) const;
  std::string TypeName() const;

 private:
  Kind kind_;
  std::string s_, s_plus_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  double d_ = 0;
  Error err_;
  bool is_nil_ = false;
  std::vector<Arg> list_;
};

std::string FormatArgs(std::string_view fmt, const Arg* args, size_t n);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const Arg list[] = {Arg(args)...};
    return FormatArgs(fmt, list, sizeof...(Args));
  }
}

// Go's strconv.Quote: double quotes, escapes, printable UTF-8 kept, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// An error whose text is Sprintf(fmt, args...).
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return NewError(Sprintf(fmt, args...));
}

}  // namespace base
