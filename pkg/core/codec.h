// Strict JSON codec of the stored records.
//
// A record lists its fields once (name, member, options); encoding writes them in that order and
// decoding matches keys the way the records were always read: exact name first, then ASCII
// case-insensitive, unknown keys ignored. Decoding is "over" the record: a key that is absent
// leaves its field alone, null keeps a scalar or nested record and empties a container, and a
// decoded container replaces the old one whole. Numbers must fit their field exactly.
// Errors never quote the input: stored values may hold secrets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace core {

using Json = nlohmann::ordered_json;

// A map field that, like the records' original maps, can be absent (JSON null) as well as empty
// ({}). Only an empty table can be absent; inserting makes it present.
template <class K, class V>
class Table : public std::map<K, V> {
 public:
  Table() = default;
  Table(std::initializer_list<std::pair<const K, V>> init) : std::map<K, V>(init), nil_(false) {}

  static Table Empty() {
    Table t;
    t.nil_ = false;
    return t;
  }
  bool IsNil() const { return nil_ && this->empty(); }
  void SetNil() {
    this->clear();
    nil_ = true;
  }
  void SetEmpty() {
    this->clear();
    nil_ = false;
  }

 private:
  bool nil_ = true;
};

namespace codec {

enum FieldOptions : unsigned {
  kNone = 0,
  kOmitEmpty = 1,  // left out when empty, false or zero
  kBase64 = 2,     // a byte string as standard base64 text, null when empty
};

// Standard (RFC 4648 section 4) or URL-safe (section 5) padded base64.
std::string Base64Encode(std::string_view data, bool url_safe = false);
base::Result<std::string> Base64Decode(std::string_view text, bool url_safe = false);

// Parses data; the error gives the byte offset, never the text.
base::Result<Json> Parse(std::string_view data);
// Compact text, or with indent >= 0 one member per line indented by that many blanks per
// level. Invalid UTF-8 becomes U+FFFD; <, > and & are escaped as \u003c etc.
std::string Dump(const Json& j, int indent = -1);

// A decoding error for a field, naming the JSON type found, never the value.
base::Error TypeError(const Json& found, std::string_view want, std::string_view field);

// Scalar conversions. Decoders are called for non-null values only.
Json ToJson(const std::string& v);
Json ToJson(bool v);
Json ToJson(int64_t v);
Json ToJson(uint64_t v);
base::Error FromJson(const Json& j, std::string* out, std::string_view field);
base::Error FromJson(const Json& j, bool* out, std::string_view field);
base::Error FromJson(const Json& j, int64_t* out, std::string_view field);
base::Error FromJson(const Json& j, uint64_t* out, std::string_view field);
// RFC 3339 text with up to nine fraction digits.
Json ToJson(const base::Time& v);
base::Error FromJson(const Json& j, base::Time* out, std::string_view field);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
         !std::is_same_v<T, uint64_t>) Json ToJson(T v) {
  if constexpr (std::is_signed_v<T>) {
    return ToJson(static_cast<int64_t>(v));
  } else {
    return ToJson(static_cast<uint64_t>(v));
  }
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
         !std::is_same_v<T, uint64_t>) base::Error
    FromJson(const Json& j, T* out, std::string_view field) {
  if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (auto err = FromJson(j, &v, field)) return err;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return base::NewError("json: number out of range for field " + std::string(field));
    }
    *out = static_cast<T>(v);
  } else {
    uint64_t v = 0;
    if (auto err = FromJson(j, &v, field)) return err;
    if (v > std::numeric_limits<T>::max()) {
      return base::NewError("json: number out of range for field " + std::string(field));
    }
    *out = static_cast<T>(v);
  }
  return nullptr;
}

// Enumerations travel as their number.
template <class E>
requires std::is_enum_v<E> Json ToJson(E v) {
  return ToJson(static_cast<std::underlying_type_t<E>>(v));
}
template <class E>
requires std::is_enum_v<E> base::Error FromJson(const Json& j, E* out, std::string_view field) {
  std::underlying_type_t<E> v{};
  if (auto err = FromJson(j, &v, field)) return err;
  *out = static_cast<E>(v);
  return nullptr;
}

// Records and nested objects: anything with a static Schema().
template <class R>
concept HasSchema = requires {
  R::Schema();
};

template <HasSchema R>
base::Result<Json> EncodeObject(const R& r);
template <HasSchema R>
base::Error DecodeObject(const Json& j, R* r, std::string_view field = "");

// Lists of strings and of objects. Absent lists are written as null when not omitted; an empty
// list is never absent here, so [] is written (callers that want null use kOmitEmpty or their
// own field).
base::Error FromJson(const Json& j, std::vector<std::string>* out, std::string_view field);
Json ToJson(const std::vector<std::string>& v);

template <class R>
requires HasSchema<R> base::Error FromJson(const Json& j, std::vector<R>* out,
                                           std::string_view field) {
  if (!j.is_array()) return TypeError(j, "array", field);
  std::vector<R> list(j.size());
  for (size_t i = 0; i < j.size(); i++) {
    if (j[i].is_null()) continue;
    if (auto err = DecodeObject(j[i], &list[i], field)) return err;
  }
  *out = std::move(list);
  return nullptr;
}

// Map keys travel as text; integer keys are their decimal form. Keys are written in ascending
// byte order of that text ("1", "10", "2").
inline std::string KeyText(const std::string& k) { return k; }
template <class K>
requires std::is_integral_v<K> std::string KeyText(K k) { return std::to_string(k); }
base::Error KeyFromText(const std::string& text, std::string* out, std::string_view field);
base::Error KeyFromText(const std::string& text, int64_t* out, std::string_view field);
template <class K>
requires(std::is_integral_v<K> && !std::is_same_v<K, int64_t>) base::Error
    KeyFromText(const std::string& text, K* out, std::string_view field) {
  int64_t v = 0;
  if (auto err = KeyFromText(text, &v, field)) return err;
  if (v < static_cast<int64_t>(std::numeric_limits<K>::min()) ||
      static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<K>::max())) {
    return base::NewError("json: map key out of range in field " + std::string(field));
  }
  *out = static_cast<K>(v);
  return nullptr;
}

template <class V>
base::Result<Json> ValueToJson(const V& v) {
  if constexpr (HasSchema<V>) {
    return EncodeObject(v);
  } else {
    return {ToJson(v), nullptr};
  }
}

template <class V>
base::Error ValueFromJson(const Json& j, V* out, std::string_view field) {
  if constexpr (HasSchema<V>) {
    return DecodeObject(j, out, field);
  } else {
    if (j.is_null()) return nullptr;
    return FromJson(j, out, field);
  }
}

template <class K, class V>
base::Result<Json> MapToJson(const Table<K, V>& m) {
  if (m.IsNil()) return {Json(nullptr), nullptr};
  std::vector<std::pair<std::string, const V*>> items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) items.emplace_back(KeyText(k), &v);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json obj = Json::object();
  for (const auto& [k, v] : items) {
    auto res = ValueToJson(*v);
    if (res.err) return {Json(), res.err};
    obj[k] = std::move(res.value);
  }
  return {std::move(obj), nullptr};
}

template <class K, class V>
base::Error MapFromJson(const Json& j, Table<K, V>* out, std::string_view field) {
  if (j.is_null()) {
    out->SetNil();
    return nullptr;
  }
  if (!j.is_object()) return TypeError(j, "object", field);
  auto fresh = Table<K, V>::Empty();
  for (auto it = j.begin(); it != j.end(); ++it) {
    K key{};
    if (auto err = KeyFromText(it.key(), &key, field)) return err;
    V value{};
    if (auto err = ValueFromJson(it.value(), &value, field)) return err;
    fresh[key] = std::move(value);
  }
  *out = std::move(fresh);
  return nullptr;
}

// One field of a record's schema.
template <class R>
struct Field {
  std::string name;
  // Adds the field to obj (or leaves it out).
  std::function<base::Error(const R&, Json& obj)> encode;
  // Called for every input key that matches the field, null included.
  std::function<base::Error(R&, const Json&)> decode;
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

// A plain field: scalar, text, list, map or nested record.
// Member<R>("Name", &R::Name) (the member may be one of a base of R).
template <class R, class B, class T>
requires std::is_base_of_v<B, R> Field<R> Member(std::string name, T B::*member,
                                                 unsigned opts = kNone) {
  Field<R> f;
  f.name = name;
  f.encode = [name, member, opts](const R& r, Json& obj) -> base::Error {
    const T& v = r.*member;
    if constexpr (std::is_same_v<T, std::string>) {
      if (opts & kBase64) {
        if (v.empty()) {
          if (!(opts & kOmitEmpty)) obj[name] = nullptr;
        } else {
          obj[name] = Base64Encode(v);
        }
        return nullptr;
      }
    }
    if ((opts & kOmitEmpty) && IsEmptyValue(v)) return nullptr;
    if constexpr (requires { v.IsNil(); }) {
      auto res = MapToJson(v);
      if (res.err) return res.err;
      obj[name] = std::move(res.value);
    } else if constexpr (HasSchema<T>) {
      auto res = EncodeObject(v);
      if (res.err) return res.err;
      obj[name] = std::move(res.value);
    } else if constexpr (requires {
                           v.size();
                           v[0].Schema();
                         }) {
      Json arr = Json::array();
      for (const auto& item : v) {
        auto res = EncodeObject(item);
        if (res.err) return res.err;
        arr.push_back(std::move(res.value));
      }
      obj[name] = std::move(arr);
    } else {
      obj[name] = ToJson(v);
    }
    return nullptr;
  };
  f.decode = [name, member, opts](R& r, const Json& j) -> base::Error {
    T& v = r.*member;
    static_cast<void>(opts);  // read by the string members only
    if constexpr (std::is_same_v<T, std::string>) {
      if (opts & kBase64) {
        if (j.is_null()) {
          v.clear();
          return nullptr;
        }
        if (!j.is_string()) return TypeError(j, "base64 string", name);
        auto res = Base64Decode(j.get_ref<const std::string&>());
        if (res.err) return base::NewError("json: field " + name + ": " + res.err->Text());
        v = std::move(res.value);
        return nullptr;
      }
    }
    if constexpr (requires { v.IsNil(); }) {
      return MapFromJson(j, &v, name);
    } else if constexpr (HasSchema<T>) {
      return DecodeObject(j, &v, name);
    } else if constexpr (!std::is_same_v<T, std::string> && requires { v.clear(); }) {
      if (j.is_null()) {
        v.clear();
        return nullptr;
      }
      return FromJson(j, &v, name);
    } else {
      if (j.is_null()) return nullptr;
      return FromJson(j, &v, name);
    }
  };
  return f;
}

// The index of the field an input key names: exact match first, then case-insensitive.
int MatchField(const std::vector<std::string>& names, std::string_view key);

template <HasSchema R>
base::Result<Json> EncodeObject(const R& r) {
  Json obj = Json::object();
  for (const Field<R>& f : R::Schema()) {
    if (auto err = f.encode(r, obj)) return {Json(), err};
  }
  return {std::move(obj), nullptr};
}

template <HasSchema R>
base::Error DecodeObject(const Json& j, R* r, std::string_view field) {
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return TypeError(j, "object", field);
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const Field<R>& f : R::Schema()) n.push_back(f.name);
    return n;
  }();
  const auto& fields = R::Schema();
  for (auto it = j.begin(); it != j.end(); ++it) {
    int i = MatchField(names, it.key());
    if (i < 0) continue;
    if (auto err = fields[i].decode(*r, it.value())) return err;
  }
  return nullptr;
}

// The stored text of a record.
template <HasSchema R>
base::Result<std::string> Marshal(const R& r) {
  auto res = EncodeObject(r);
  if (res.err) return {"", res.err};
  return {Dump(res.value), nullptr};
}

// Decodes data over the record.
template <HasSchema R>
base::Error Unmarshal(std::string_view data, R* r) {
  auto parsed = Parse(data);
  if (parsed.err) return parsed.err;
  return DecodeObject(parsed.value, r);
}

}  // namespace codec
}  // namespace core
