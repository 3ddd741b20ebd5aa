// printf-style texts with the verbs of the system's messages (Go's verbs), so message formats are
// written exactly as the system's texts give them:
//   %s %d %q %v %+v %T %t %p %f %e %g %x %X %o %b %c %U %% with flags "-", "+", "0", "#", " ",
//   widths and precisions ("%-16s", "%016x", "%.2f", "%*d").
// %q quotes Go-style; %v of an error is its text ("<nil>" for none), of a list "[a b c]", of a
// map "map[k:v]", of a record its ToString() (%+v its ToStringPlus()), of a duration Go's
// "1m30s"; %p is "0x" and lower-case hex. A mismatch is written inline as Go does
// ("%!d(string=x)", "%!v(MISSING)", "%!(EXTRA ...)") rather than failing.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace base {

// A record that formats itself for %v (and %+v, with field names, if it has ToStringPlus).
template <class T>
concept Stringer = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};

namespace sprintf_internal {

// "pkg.Type" for a C++ class: the innermost namespace and the type's name, as Go's %T shows it.
std::string ClassTypeName(const std::type_info& type);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T, class C, class A>
struct IsSet<std::set<T, C, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Go's name of a C++ type, for %T and for the mismatch texts.
template <class T>
std::string TypeNameOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char>) {
    return "int32";
  } else if constexpr (std::is_integral_v<U>) {
    return (std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_void_v<U>) {
    return "unsafe.Pointer";
  } else if constexpr (IsVector<U>::value || IsSet<U>::value) {
    return "[]" + TypeNameOf<typename U::value_type>();
  } else if constexpr (IsMap<U>::value) {
    return "map[" + TypeNameOf<typename U::key_type>() + "]" +
           TypeNameOf<typename U::mapped_type>();
  } else if constexpr (std::is_pointer_v<U>) {
    if constexpr (std::is_void_v<std::remove_cv_t<std::remove_pointer_t<U>>>) {
      return "unsafe.Pointer";
    } else {
      return "*" + TypeNameOf<std::remove_pointer_t<U>>();
    }
  } else if constexpr (IsSmartPtr<U>::value) {
    return "*" + TypeNameOf<typename U::element_type>();
  } else if constexpr (IsDuration<U>::value) {
    return "time.Duration";
  } else {
    return ClassTypeName(typeid(U));
  }
}

}  // namespace sprintf_internal

class Arg {
 public:
  enum class Kind {
    kString,
    kInt,
    kUint,
    kBool,
    kDouble,
    kError,
    kList,
    kPointer,
    kStringer,
    kMap,
    kDuration,
  };

  Arg(const std::string& s) : kind_(Kind::kString), s_(s), type_("string") {}
  Arg(std::string_view s) : kind_(Kind::kString), s_(s), type_("string") {}
  Arg(const char* s) : kind_(Kind::kString), s_(s ? s : ""), type_("string") {}
  Arg(bool b) : kind_(Kind::kBool), b_(b), type_("bool") {}
  template <std::signed_integral T>
  Arg(T v)
      : kind_(Kind::kInt),
        i_(static_cast<int64_t>(v)),
        type_fn_(&sprintf_internal::TypeNameOf<T>) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Arg(T v)
      : kind_(Kind::kUint),
        u_(static_cast<uint64_t>(v)),
        type_fn_(&sprintf_internal::TypeNameOf<T>) {}
  // A char is a character (Go's rune): %c and %q show it as one, %v and %d give its number.
  Arg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)), type_("int32") {}
  template <class T>
  requires std::is_enum_v<T> Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v)) {
    type_fn_ = &sprintf_internal::TypeNameOf<T>;
  }
  Arg(double d) : kind_(Kind::kDouble), d_(d), type_("float64") {}
  Arg(float d) : kind_(Kind::kDouble), d_(d), type_("float32"), float32_(true) {}
  Arg(const Error& e) : kind_(Kind::kError), err_(e), is_nil_(e == nullptr) {
    if (e) {
      const ErrorBase& dynamic = *e;  // typeid of an expression with no call in it
      type_info_ = &typeid(dynamic);
      type_ptr_ = true;
    } else {
      type_ = "<nil>";
    }
  }
  template <class E>
  requires std::derived_from<E, ErrorBase> Arg(const std::shared_ptr<const E>& e) : Arg(Error(e)) {}
  template <class E>
  requires std::derived_from<E, ErrorBase> Arg(const std::shared_ptr<E>& e) : Arg(Error(e)) {}
  // Go's untyped nil: "<nil>" for %v, a mismatch for any other verb.
  Arg(std::nullptr_t) : kind_(Kind::kError), is_nil_(true), type_("<nil>") {}
  template <class T>
  Arg(const std::vector<T>& v)
      : kind_(Kind::kList), type_fn_(&sprintf_internal::TypeNameOf<std::vector<T>>) {
    list_.reserve(v.size());
    for (const auto& x : v) list_.emplace_back(x);
    // A byte list reads as text for %s, %q, %x and %X, as Go's []byte does.
    if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, char>) {
      bytes_ = true;
      s_.assign(v.begin(), v.end());
    }
  }
  template <class T, class C>
  Arg(const std::set<T, C>& v)
      : kind_(Kind::kList), type_fn_(&sprintf_internal::TypeNameOf<std::set<T, C>>) {
    list_.reserve(v.size());
    for (const auto& x : v) list_.emplace_back(x);
  }
  // Written in key order, as Go writes its maps: "map[k1:v1 k2:v2]".
  template <class K, class V, class C>
  Arg(const std::map<K, V, C>& m)
      : kind_(Kind::kMap), type_fn_(&sprintf_internal::TypeNameOf<std::map<K, V, C>>) {
    list_.reserve(2 * m.size());
    for (const auto& [k, v] : m) {
      list_.emplace_back(k);
      list_.emplace_back(v);
    }
  }
  Arg(const void* p)
      : kind_(Kind::kPointer),
        u_(reinterpret_cast<uintptr_t>(p)),
        is_nil_(p == nullptr),
        type_("unsafe.Pointer") {}
  // A pointer to a record: %p its address; %v and %s its ToString(), "<nil>" when null.
  template <class T>
  requires std::is_class_v<T> Arg(const T* p)
      : kind_(Kind::kPointer), u_(reinterpret_cast<uintptr_t>(p)), is_nil_(p == nullptr) {
    type_ptr_ = true;
    if constexpr (std::is_polymorphic_v<T>) {
      type_info_ = p ? &typeid(*p) : &typeid(T);
    } else {
      type_info_ = &typeid(T);
    }
    if constexpr (Stringer<T>) {
      has_text_ = true;
      if (p) SetText(*p);
    }
  }
  template <class T>
  requires(!std::derived_from<std::remove_cv_t<T>, ErrorBase>) Arg(const std::shared_ptr<T>& p)
      : Arg(static_cast<const T*>(p.get())) {}
  template <class T, class D>
  Arg(const std::unique_ptr<T, D>& p) : Arg(static_cast<const T*>(p.get())) {}
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type_("time.Duration") {}
  template <Stringer T>
  Arg(const T& v) : kind_(Kind::kStringer), type_info_(&typeid(v)) {
    SetText(v);
  }

  // Appends this argument formatted with one verb; spec holds flags/width/precision/verb,
  // e.g. "%-16s".
  void Format(std::string& out, std::string_view spec) const;
  std::string TypeName() const;

  // Parsed flags, width, precision and verb of one directive.
  struct Spec;

 private:
  friend std::string FormatArgs(std::string_view fmt, const Arg* args, size_t n);

  template <class T>
  void SetText(const T& v) {
    s_ = v.ToString();
    if constexpr (requires { v.ToStringPlus(); }) {
      s_plus_ = v.ToStringPlus();
    } else {
      s_plus_ = s_;
    }
  }

  void Apply(std::string& out, const Spec& spec) const;
  void ApplyInteger(std::string& out, const Spec& spec) const;
  void ApplyText(std::string& out, const Spec& spec, std::string_view text) const;
  void BadVerb(std::string& out, const Spec& spec) const;

  Kind kind_;
  std::string s_, s_plus_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  bool b_ = false;
  double d_ = 0;
  Error err_;
  bool is_nil_ = false;
  std::vector<Arg> list_;
  // The type's name for %T and mismatches: a fixed name, or worked out only when shown.
  std::string type_;
  std::string (*type_fn_)() = nullptr;
  const std::type_info* type_info_ = nullptr;
  bool type_ptr_ = false;  // type_info_ is the pointee's
  bool float32_ = false;
  bool bytes_ = false;
  bool has_text_ = false;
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

// Go's time.Duration text: "1h2m3.5s", "1.5ms", "0s".
std::string DurationString(std::chrono::nanoseconds d);

// An error whose text is Sprintf(fmt, args...).
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  return NewError(Sprintf(fmt, args...));
}

}  // namespace base
