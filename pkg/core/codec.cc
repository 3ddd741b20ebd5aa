/*
 * Supplies the non-template half of the record codec: parsing and printing JSON, converting single
 * values, reading map keys and matching field names. On decoding, the templates in codec.h call
 * Parse, pair each input key with a field through MatchField, and hand the value to a FromJson
 * overload or the key to KeyFromText. On encoding, ToJson builds the values and Dump prints the
 * finished tree. The value and key decoders write to out only once the input has passed their
 * checks, so a failed call leaves the target as it was.
 */
#include "pkg/core/codec.h"

#include <cctype>
#include <cstring>

#include "base/base64.h"

namespace core::codec {

namespace {

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // 1.0 and 1e3 are stored as floats by the parser, so an integer field refuses them even though
    // their value is whole.
    case Json::value_t::number_float:
      return "number with a fraction or exponent";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

}  // namespace

std::string Base64Encode(std::string_view data, bool url_safe) {
  return base::Base64Encode(data,
                            url_safe ? base::Base64Alphabet::kURL : base::Base64Alphabet::kStd);
}

base::Result<std::string> Base64Decode(std::string_view text, bool url_safe) {
  return base::Base64Decode(text,
                            url_safe ? base::Base64Alphabet::kURL : base::Base64Alphabet::kStd);
}

// Turns the library's exceptions into error results. The parse_error handler has to stay first
// because that type derives from Json::exception, and the general handler would otherwise swallow
// the byte offset.
base::Result<Json> Parse(std::string_view data) {
  try {
    return {Json::parse(data.begin(), data.end()), nullptr};
  } catch (const Json::parse_error& e) {
    // e.what() quotes the input it stopped at; report only where.
    return {Json(), base::NewError("invalid JSON at byte " + std::to_string(e.byte))};
  } catch (const Json::exception&) {
    // A number past the range of a double (1e400, a 400-digit integer); the library's text
    // quotes it.
    return {Json(), base::NewError("invalid JSON: number out of range")};
  }
}

std::string Dump(const Json& j, int indent) {
  // With the default handler dump throws on invalid UTF-8; replace substitutes U+FFFD, so the byte
  // scan below works on valid UTF-8.
  std::string text = j.dump(indent, ' ', false, Json::error_handler_t::replace);
  // <, > and & only occur inside strings in JSON text.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, so the third byte tells them apart.
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the second and third byte; the loop's own increment passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Error TypeError(const Json& found, std::string_view want, std::string_view field) {
  std::string text = "json: cannot unmarshal " + TypeName(found) + " into " + std::string(want);
  // The name is empty for a top-level record, which Unmarshal decodes without one.
  if (!field.empty()) text += " (field " + std::string(field) + ")";
  return base::NewError(text);
}

Json ToJson(const std::string& v) { return Json(v); }
Json ToJson(bool v) { return Json(v); }
Json ToJson(int64_t v) { return Json(v); }
Json ToJson(uint64_t v) { return Json(v); }

base::Error FromJson(const Json& j, std::string* out, std::string_view field) {
  if (!j.is_string()) return TypeError(j, "string", field);
  *out = j.get<std::string>();
  return nullptr;
}

base::Error FromJson(const Json& j, bool* out, std::string_view field) {
  if (!j.is_boolean()) return TypeError(j, "bool", field);
  *out = j.get<bool>();
  return nullptr;
}

base::Error FromJson(const Json& j, int64_t* out, std::string_view field) {
  // is_number_integer is true for unsigned values as well, hence the second test. The parser
  // stores -5 as signed and 5 as unsigned, so plain non-negative input takes the branch below.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
    return nullptr;
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // 9223372036854775808 is one past the largest int64_t and is refused here; the cast would turn
    // it negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::NewError("json: number out of range for field " + std::string(field));
    }
    *out = static_cast<int64_t>(u);
    return nullptr;
  }
  return TypeError(j, "integer", field);
}

base::Error FromJson(const Json& j, uint64_t* out, std::string_view field) {
  if (j.is_number_unsigned()) {
    *out = j.get<uint64_t>();
    return nullptr;
  }
  // Parsed input gets here only when negative, but a tree built with ToJson(int64_t) can hold a
  // non-negative signed number, which is accepted.
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if (v < 0) return base::NewError("json: negative number for field " + std::string(field));
    *out = static_cast<uint64_t>(v);
    return nullptr;
  }
  return TypeError(j, "unsigned integer", field);
}

Json ToJson(const base::Time& v) { return Json(v.FormatRFC3339Nano()); }

base::Error FromJson(const Json& j, base::Time* out, std::string_view field) {
  if (!j.is_string()) return TypeError(j, "time", field);
  auto res = base::Time::ParseRFC3339(j.get_ref<const std::string&>());
  // The time parser's own message is dropped, so nothing it may say about the input reaches the
  // caller.
  if (res.err) return base::NewError("json: field " + std::string(field) + ": invalid time");
  *out = res.value;
  return nullptr;
}

base::Error FromJson(const Json& j, std::vector<std::string>* out, std::string_view field) {
  if (!j.is_array()) return TypeError(j, "array", field);
  // Built aside and moved in at the end, so a bad item leaves the old list whole. A null item
  // becomes an empty string: ["a", null] gives "a" and "".
  std::vector<std::string> list;
  list.reserve(j.size());
  for (const Json& item : j) {
    std::string s;
    if (!item.is_null()) {
      if (auto err = FromJson(item, &s, field)) return err;
    }
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return nullptr;
}

Json ToJson(const std::vector<std::string>& v) {
  // A default Json is null, so starting from an array is what makes an empty list come out as [].
  Json arr = Json::array();
  for (const auto& s : v) arr.push_back(s);
  return arr;
}

base::Error KeyFromText(const std::string& text, std::string* out, std::string_view) {
  *out = text;
  return nullptr;
}

// Gathers the magnitude unsigned and applies the sign last. Different texts can give the same
// number, as "5", "+5" and "05" do; in MapFromJson the later entry then replaces the earlier one.
base::Error KeyFromText(const std::string& text, int64_t* out, std::string_view field) {
  // Decimal with an optional sign, nothing else.
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    neg = text[i] == '-';
    i++;
  }
  // Catches the empty text and a lone sign, which the digit loop would otherwise accept as 0.
  if (i == text.size()) {
    return base::NewError("json: map key is not a number in field " + std::string(field));
  }
  uint64_t v = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') {
      return base::NewError("json: map key is not a number in field " + std::string(field));
    }
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 just reaches the uint64_t maximum and passes, while 6
    // is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return base::NewError("json: map key out of range in field " + std::string(field));
    }
    v = v * 10 + d;
  }
  // The negative range reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are not. Negating as 0 - v in unsigned arithmetic avoids signed overflow for
  // that value.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                       : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > limit) {
    return base::NewError("json: map key out of range in field " + std::string(field));
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return nullptr;
}

// Two full passes let an exact match win over an earlier field that differs only in case: with
// names "user" and "User", the key "User" gives 1, not 0.
int MatchField(const std::vector<std::string>& names, std::string_view key) {
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& n = names[i];
    if (n.size() != key.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; k++) {
      // The casts are needed because tolower is undefined for negative values, which a plain char
      // can hold for non-ASCII bytes.
      same = std::tolower(static_cast<unsigned char>(n[k])) ==
             std::tolower(static_cast<unsigned char>(key[k]));
    }
    if (same) return static_cast<int>(i);
  }
  // DecodeObject takes a negative index as an unknown key and skips it.
  return -1;
}

}  // namespace core::codec
