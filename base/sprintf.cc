/*
 * Turns a format string and a list of typed arguments into text with the verbs and flags of Go's
 * fmt. FormatArgs copies literal text and hands each directive to ParseSpec, which fills an
 * Arg::Spec and may itself consume arguments for '*'; the next argument's Apply then picks a
 * formatter by the argument's kind and the verb. The formatters append to one shared output string
 * and mostly finish in Pad, which applies the width. Mistakes in the format or its arguments
 * become "%!" texts in the output, so formatting goes on instead of returning an error. Rune
 * decoding and escaping are shared by the width, quoting and truncation code.
 */
#include "base/sprintf.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "base/strings.h"

namespace base {

// The defaults describe a plain %v, which is how FormatArgs prints surplus arguments.
struct Arg::Spec {
  bool minus = false;
  // Asks for a sign on numbers; under %q it restricts the output to ASCII.
  bool plus = false;
  // Adds a base prefix to integers and hex bytes, prefers backquotes under %q, and drops the "0x"
  // of %p.
  bool sharp = false;
  bool space = false;
  // ParseSpec never leaves this set together with minus, since zeros on the right would change a
  // number's value.
  bool zero = false;
  bool plus_v = false;  // %+v: field names, where the value has them
  int width = -1;       // -1: none
  int prec = -1;        // -1: none
  char32_t verb = 'v';
};

namespace {

constexpr char32_t kRuneError = 0xFFFD;
// Index 16 holds the letter of the "0x" prefix, so the case of the prefix follows the case of the
// digits.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";

// Go's utf8.DecodeRune: an invalid or short sequence gives (RuneError, 1).
char32_t DecodeRune(std::string_view s, size_t* size) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so s must not be empty; callers test their position first.
  unsigned char c0 = b(0);
  *size = 1;
  if (c0 < 0x80) return c0;
  int n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong forms of ASCII, and bytes above F4 would pass U+10FFFF, so
  // neither is accepted as a lead byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (s.size() < static_cast<size_t>(n)) return kRuneError;
  for (int i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms and surrogates, which have well-formed bytes: E0 80 80 decodes to 0,
  // below the three-byte minimum of 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *size = n;
  return r;
}

// An invalid byte counts as one rune, in step with DecodeRune's size of 1.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t size;
    DecodeRune(s.substr(i), &size);
    i += size;
  }
  return n;
}

// Go's unicode.IsPrint without the Unicode tables: controls, spaces other than ' ', format
// characters, line and paragraph separators, private use, surrogates and non-characters are not
// printable; every other rune is.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 ||
      r == 0x180E || r == 0x1680) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F)) return false;
  if ((r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  // The exempted range holds variation selectors, which are combining marks and not format
  // characters.
  if (r >= 0xE0000 && r <= 0xE0FFF && !(r >= 0xE0100 && r <= 0xE01EF)) return false;
  if (r >= 0xF0000) return false;  // private use planes
  return true;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Comes before the printable test, because the quote and the backslash are printable and would
  // otherwise go out bare. Only the quote in use is escaped, so ' stays as it is inside "...".
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    AppendRune(out, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = DecodeRune(s.substr(i), &size);
    // The size tells a bad byte from a real U+FFFD in the text, which decodes to the same rune
    // with size 3.
    if (size == 1 && r == kRuneError) {
      // A byte that is not valid UTF-8 is shown as itself, not as U+FFFD.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 0xF];
      i++;
      continue;
    }
    AppendEscapedRune(out, r, quote, ascii_only);
    i += size;
  }
  out += quote;
  return out;
}

// Nothing can be escaped between backquotes, so the text must hold no backquote, no control other
// than tab, no byte order mark and no invalid UTF-8. A newline also rules it out, and the caller
// then uses double quotes.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t size;
    char32_t r = DecodeRune(s.substr(i), &size);
    if (size == 1 && r == kRuneError) return false;
    if (r == 0xFEFF || r == '`' || r == 0x7F || (r < ' ' && r != '\t')) return false;
    i += size;
  }
  return true;
}

void WritePadding(std::string& out, int n, bool zero) {
  // Zero and negative counts write nothing, so callers may pass an unset width of -1 directly.
  if (n > 0) out.append(static_cast<size_t>(n), zero ? '0' : ' ');
}

// Go's fmt.pad: width counts runes; zero padding on the left only.
void Pad(std::string& out, const Arg::Spec& spec, std::string_view text) {
  // Counting runes keeps columns aligned for non-ASCII text: a two-byte "é" in width 5 gets four
  // pad characters.
  int pad = spec.width < 0 ? 0 : spec.width - static_cast<int>(RuneCount(text));
  if (pad <= 0) {
    out += text;
  } else if (spec.minus) {
    out += text;
    WritePadding(out, pad, false);
  } else {
    WritePadding(out, pad, spec.zero);
    out += text;
  }
}

// Go's fmtInteger.
void FormatInteger(std::string& out, const Arg::Spec& spec, uint64_t u, bool negative, int base,
                   char32_t verb, std::string_view digits) {
  if (negative) u = ~u + 1;  // magnitude; also right for INT64_MIN
  int prec = 0;
  if (spec.prec >= 0) {
    prec = spec.prec;
    // An explicit precision of 0 prints the value 0 as no digits at all, leaving just the blanks
    // of the width.
    if (prec == 0 && u == 0) {
      WritePadding(out, spec.width, false);
      return;
    }
  } else if (spec.zero && spec.width >= 0) {
    // Zero padding is done as a minimum digit count, with one place kept for the sign: -42 under
    // %06d gets 5 digits and becomes -00042. A base prefix is not counted, so 255 under %#08x
    // gives 0x000000ff.
    prec = spec.width;
    if (negative || spec.plus || spec.space) prec--;
  }
  std::string buf;
  do {
    buf += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (spec.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8 && buf.back() != '0') {
      buf += '0';
    } else if (base == 16) {
      buf += digits[16];
      buf += '0';
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (spec.plus) {
    buf += '+';
  } else if (spec.space) {
    buf += ' ';
  }
  std::string text(buf.rbegin(), buf.rend());
  // The zeros wanted are already in the digits, so what remains of the width is blanks. With a
  // precision the zero flag has no effect: 7 under %08.3d is 007 after five blanks.
  Arg::Spec no_zero = spec;
  no_zero.zero = false;
  Pad(out, no_zero, text);
}

// Shortest round-trip digits and decimal point position of |v| (v finite, not negative).
void ShortestDigits(double v, bool float32, std::string* digits, int* dp) {
  char buf[64];
  // A float must be converted as a float, because the shortest digits depend on the type: 0.1f
  // gives 0.1, but widened to double it would need many more digits.
  std::to_chars_result res =
      float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                              std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  size_t e = text.find('e');
  digits->clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') *digits += c;
  }
  *dp = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  if (*digits == "0") *dp = 1;
}

// Writes at least two exponent digits, as in e+06, which matches what to_chars writes on the path
// with a precision.
std::string ExponentText(int exp, bool upper) {
  std::string out(1, upper ? 'E' : 'e');
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// The unsigned text of a finite float for one of the verbs e E f F g G.
std::string FloatBody(double v, bool float32, char32_t verb, int prec) {
  char buf[1024];  // 309 integer digits, the point and at most 300 decimals
  bool upper = verb == 'E' || verb == 'G';
  if (prec >= 0) {
    std::chars_format f = (verb == 'f' || verb == 'F')   ? std::chars_format::fixed
                          : (verb == 'e' || verb == 'E') ? std::chars_format::scientific
                                                         : std::chars_format::general;
    // Keeps the longest fixed text, about 610 characters, within buf whatever precision the format
    // asks for.
    if (prec > 300) prec = 300;
    std::to_chars_result res =
        float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), f, prec)
                : std::to_chars(buf, buf + sizeof buf, v, f, prec);
    if (res.ec != std::errc()) return "?";
    std::string out(buf, res.ptr - buf);
    // to_chars writes a lower-case exponent, the only letter a finite decimal number can contain.
    if (upper) {
      for (char& c : out) {
        if (c == 'e') c = 'E';
      }
    }
    return out;
  }
  std::string digits;
  int dp;
  ShortestDigits(v, float32, &digits, &dp);
  int nd = static_cast<int>(digits.size());
  // Go's shortest %g: the exponent form below 1e-4 and from 1e6 on (strconv uses precision 6
  // for this decision when the digits are the shortest).
  int exp = dp - 1;
  // 123456 has exponent 5 and stays plain, while 1000000 has exponent 6 and becomes 1e+06.
  bool exp_form = verb == 'e' || verb == 'E' || exp < -4 || exp >= 6;
  std::string out;
  if (exp_form) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += ExponentText(dp - 1, upper);
    return out;
  }
  // The point lies before all the digits: 0.00012 has digits 12 and dp -3, so three zeros follow
  // "0.".
  if (dp <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out = digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out = digits.substr(0, dp) + "." + digits.substr(dp);
  }
  return out;
}

// Go's fmtFloat.
void FormatFloat(std::string& out, const Arg::Spec& spec, double v, bool float32, char32_t verb) {
  int prec = spec.prec;
  // %g and %v keep -1, which selects the shortest digits in FloatBody.
  if (prec < 0 && (verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F')) prec = 6;
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v < 0 ? "-Inf" : "+Inf";
  } else {
    // num starts with a sign at this point in each case, so that num[0] can be tested and replaced
    // below. signbit also keeps the minus of a negative zero.
    num = (std::signbit(v) ? "-" : "+") + FloatBody(std::fabs(v), float32, verb, prec);
  }
  if (spec.space && num[0] == '+' && !spec.plus) num[0] = ' ';
  // Zeros in front of Inf or NaN would make no sense, so they are padded with blanks. NaN loses
  // its sign unless '+' or ' ' asked for one; +Inf keeps it.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !spec.space && !spec.plus) num.erase(0, 1);
    Arg::Spec no_zero = spec;
    no_zero.zero = false;
    Pad(out, no_zero, num);
    return;
  }
  if (spec.plus || num[0] != '+') {
    // The sign has to come before the zeros: -3.14159 under %08.2f is "-3.14", and three zeros
    // after the minus give -0003.14.
    if (spec.zero && spec.width > static_cast<int>(num.size())) {
      out += num[0];
      WritePadding(out, spec.width - static_cast<int>(num.size()), true);
      // The second argument is a start position, so this appends everything after the sign.
      out.append(num, 1);
      return;
    }
    Pad(out, spec, num);
    return;
  }
  // The plus was only a placeholder and is dropped. With no sign left, Pad may put zeros straight
  // in front.
  Pad(out, spec, std::string_view(num).substr(1));
}

// Go's fmtSbx: hexadecimal of the bytes of a text.
void FormatHexBytes(std::string& out, const Arg::Spec& spec, std::string_view s,
                    std::string_view digits) {
  int length = static_cast<int>(s.size());
  // The precision counts bytes here, not runes as it does for %s and %q.
  if (spec.prec >= 0 && spec.prec < length) length = spec.prec;
  int width = 2 * length;
  if (width > 0) {
    if (spec.space) {
      // With both flags each byte has its own prefix and a blank between: "hi" takes 8 + 1 = 9
      // characters, as 0x68 0x69. With '#' alone there is one prefix for the whole text.
      if (spec.sharp) width *= 2;
      width += length - 1;
    } else if (spec.sharp) {
      width += 2;
    }
  } else {
    WritePadding(out, spec.width, spec.zero);
    return;
  }
  // The final width is known in advance, so the padding goes out first and the bytes are written
  // directly, with no temporary text for Pad.
  if (spec.width > width && !spec.minus) WritePadding(out, spec.width - width, spec.zero);
  if (spec.sharp) {
    out += '0';
    out += digits[16];
  }
  for (int i = 0; i < length; i++) {
    if (spec.space && i > 0) {
      out += ' ';
      if (spec.sharp) {
        out += '0';
        out += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  if (spec.width > width && spec.minus) WritePadding(out, spec.width - width, false);
}

// The first prec runes of s (all of it without a precision).
std::string_view TruncateRunes(std::string_view s, int prec) {
  if (prec < 0) return s;
  size_t i = 0;
  // Cuts between runes, so a multi-byte character is never split.
  for (int n = 0; n < prec && i < s.size(); n++) {
    size_t size;
    DecodeRune(s.substr(i), &size);
    i += size;
  }
  return s.substr(0, i);
}

// Parses one directive after its '%': flags, width, precision (with '*' taking an int argument)
// and the verb. Returns false when the format ends before a verb.
bool ParseSpec(std::string_view fmt, size_t* pos, Arg::Spec* spec, std::string& out,
               const Arg* args, size_t n, size_t* arg_num) {
  // A reference to the caller's position: progress is kept even when parsing fails, and the caller
  // resumes after the verb.
  size_t& i = *pos;
  // Flags may come in any order and repeat. A '0' is a flag only here; after the first other
  // character it is a digit of the width, so %010d means zero padding and width 10.
  for (; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c == '#') {
      spec->sharp = true;
    } else if (c == '0') {
      spec->zero = !spec->minus;
    } else if (c == '+') {
      spec->plus = true;
    } else if (c == '-') {
      spec->minus = true;
      spec->zero = false;
    } else if (c == ' ') {
      spec->space = true;
    } else {
      break;
    }
  }
  auto star = [&](int* value, bool is_width) {
    i++;
    if (*arg_num < n) {
      int64_t v = 0;
      // Accepts the argument by its type name, so a string, a float64 or a time.Duration is
      // refused.
      bool ok = args[*arg_num].TypeName().rfind("int", 0) == 0 ||
                args[*arg_num].TypeName().rfind("uint", 0) == 0;
      if (ok) {
        std::string text;
        args[*arg_num].Format(text, "%d");
        // strtoll saturates, so a uint64 too large for int64 still fails the range check below.
        v = std::strtoll(text.c_str(), nullptr, 10);
        ok = v >= -1000000 && v <= 1000000;
      }
      (*arg_num)++;
      if (!ok) {
        out += is_width ? "%!(BADWIDTH)" : "%!(BADPREC)";
        return;
      }
      // A negative width from an argument means left alignment: -8 acts like %-8.
      if (is_width && v < 0) {
        spec->minus = true;
        spec->zero = false;
        v = -v;
      }
      // A negative precision counts as none given.
      if (!is_width && v < 0) v = -1;
      *value = static_cast<int>(v);
    } else {
      out += is_width ? "%!(BADWIDTH)" : "%!(BADPREC)";
    }
  };
  auto number = [&](int* value) {
    int v = 0;
    bool any = false;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // Stops growing once v reaches a million, which keeps the int from overflowing. Further
      // digits are still consumed, so 12345678 reads as 1234567 and the verb is found in the right
      // place.
      if (v < 1000000) v = v * 10 + (fmt[i] - '0');
      i++;
      any = true;
    }
    if (any) *value = v;
    return any;
  };
  if (i < fmt.size() && fmt[i] == '*') {
    star(&spec->width, true);
  } else {
    number(&spec->width);
  }
  if (i < fmt.size() && fmt[i] == '.') {
    i++;
    if (i < fmt.size() && fmt[i] == '*') {
      star(&spec->prec, false);
    } else if (!number(&spec->prec)) {
      spec->prec = 0;
    }
  }
  if (i >= fmt.size()) return false;
  size_t size;
  // Decoding a whole rune lets a non-ASCII verb show up intact in the mismatch text.
  spec->verb = DecodeRune(fmt.substr(i), &size);
  i += size;
  return true;
}

// Reads a single directive whose leading '%' is optional. It has no arguments to offer, so a '*'
// cannot be filled and its error text is thrown away; without a verb it falls back to v.
Arg::Spec ParseSingle(std::string_view spec_text) {
  Arg::Spec spec;
  if (!spec_text.empty() && spec_text[0] == '%') spec_text.remove_prefix(1);
  size_t pos = 0;
  size_t arg_num = 0;
  std::string ignored;
  if (!ParseSpec(spec_text, &pos, &spec, ignored, nullptr, 0, &arg_num)) spec.verb = 'v';
  // Must match what FormatArgs does for v: '+' asks for field names there and not for a sign, so
  // it moves to plus_v, and '#' is dropped.
  if (spec.verb == 'v') {
    spec.plus_v = spec.plus;
    spec.plus = false;
    spec.sharp = false;
  }
  return spec;
}

}  // namespace

namespace sprintf_internal {

std::string ClassTypeName(const std::type_info& type) {
  int status = 0;
  // The returned buffer comes from malloc and belongs to the caller, so the name is copied before
  // it is freed. If demangling fails, the raw name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  // Template arguments may contain "::" themselves, which would mislead the split below, so such
  // names are returned whole.
  if (name.find('<') != std::string::npos) return name;
  for (std::string anon = "(anonymous namespace)::";;) {
    size_t at = name.find(anon);
    if (at == std::string::npos) break;
    name.erase(at, anon.size());
  }
  size_t last = name.rfind("::");
  if (last == std::string::npos) return name;
  // For a::b::C the last separator is at 4 and the one before at 1, which leaves b and gives
  // "b.C". The test for 0 keeps last - 1 from wrapping around.
  size_t prev = last == 0 ? std::string::npos : name.rfind("::", last - 1);
  std::string pkg =
      prev == std::string::npos ? name.substr(0, last) : name.substr(prev + 2, last - prev - 2);
  return pkg + "." + name.substr(last + 2);
}

}  // namespace sprintf_internal

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Negating as unsigned gives the right magnitude even for the smallest int64 value.
  uint64_t u = negative ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  // Digits of u / 10^prec with trailing zeros of the fraction dropped.
  auto fraction = [](uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      // Digits come off from the right, and nothing is kept until the first non-zero one: 1500000
      // with prec 6 drops five zeros, keeps 5 and leaves 1, giving 1.5ms.
      print = print || digit != 0;
      if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) frac.insert(frac.begin(), '.');
    return std::make_pair(frac, v);
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\xC2\xB5s";  // µs, as Go writes it
    } else {
      prec = 6, unit = "ms";
    }
    auto [frac, whole] = fraction(u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    auto [frac, secs] = fraction(u, 9);
    std::string text = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // Smaller units stay even when zero, so an hour reads 1h0m0s. Hours are the largest unit and
      // are not folded into days.
      text = std::to_string(mins % 60) + "m" + text;
      uint64_t hours = mins / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
    out = text;
  }
  return negative ? "-" + out : out;
}

std::string Arg::TypeName() const {
  // The function comes first because the enum constructor sets it on top of what the integer
  // constructor left, so that an enum shows its own name.
  if (type_fn_) return type_fn_();
  if (type_info_) return (type_ptr_ ? "*" : "") + sprintf_internal::ClassTypeName(*type_info_);
  return type_;
}

void Arg::Format(std::string& out, std::string_view spec) const { Apply(out, ParseSingle(spec)); }

void Arg::BadVerb(std::string& out, const Spec& spec) const {
  out += "%!";
  AppendRune(out, spec.verb);
  out += '(';
  // A nil has no type name to show, so the text is just %!d(<nil>).
  if (kind_ == Kind::kError && is_nil_) {
    out += "<nil>";
  } else {
    out += TypeName();
    out += '=';
    Spec v = spec;
    // Each kind accepts v, so this second Apply cannot end up here again. Width and precision
    // carry over: "x" under %5d gives %!d(string=    x).
    v.verb = 'v';
    v.plus_v = false;
    Apply(out, v);
  }
  out += ')';
}

// A text under one of the verbs that format text: s v q x X.
void Arg::ApplyText(std::string& out, const Spec& spec, std::string_view text) const {
  switch (spec.verb) {
    case 's':
    case 'v':
      Pad(out, spec, TruncateRunes(text, spec.prec));
      return;
    case 'q': {
      // Truncates before quoting, so the precision counts neither the quotes nor the escapes.
      text = TruncateRunes(text, spec.prec);
      if (spec.sharp && CanBackquote(text)) {
        Pad(out, spec, "`" + std::string(text) + "`");
      } else {
        Pad(out, spec, QuoteWith(text, '"', spec.plus));
      }
      return;
    }
    case 'x':
      FormatHexBytes(out, spec, text, kLowerHex);
      return;
    case 'X':
      FormatHexBytes(out, spec, text, kUpperHex);
      return;
    default:
      BadVerb(out, spec);
  }
}

// Also serves durations, for the verbs that Apply does not treat as text; %d of one gives its
// nanoseconds.
void Arg::ApplyInteger(std::string& out, const Spec& spec) const {
  bool is_signed = kind_ == Kind::kInt || kind_ == Kind::kDuration;
  uint64_t u = is_signed ? static_cast<uint64_t>(i_) : u_;
  bool negative = is_signed && i_ < 0;
  switch (spec.verb) {
    case 'v':
    case 'd':
      FormatInteger(out, spec, u, negative, 10, spec.verb, kLowerHex);
      return;
    case 'b':
      FormatInteger(out, spec, u, negative, 2, spec.verb, kLowerHex);
      return;
    case 'o':
    case 'O':
      FormatInteger(out, spec, u, negative, 8, spec.verb, kLowerHex);
      return;
    case 'x':
      FormatInteger(out, spec, u, negative, 16, spec.verb, kLowerHex);
      return;
    case 'X':
      FormatInteger(out, spec, u, negative, 16, spec.verb, kUpperHex);
      return;
    case 'c': {
      std::string text;
      AppendRune(text, u > 0x10FFFF || negative ? kRuneError : static_cast<char32_t>(u));
      Pad(out, spec, text);
      return;
    }
    case 'q': {
      char32_t r = u > 0x10FFFF || negative ? kRuneError : static_cast<char32_t>(u);
      if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
      std::string text = "'";
      AppendEscapedRune(text, r, '\'', spec.plus);
      text += '\'';
      Pad(out, spec, text);
      return;
    }
    case 'U': {
      std::string text = "U+";
      std::string hex;
      uint64_t v = u;
      do {
        hex.insert(hex.begin(), kUpperHex[v & 0xF]);
        v >>= 4;
      } while (v != 0);
      // At least four digits, and a precision can only raise that: 0x41 gives U+0041, and %#U adds
      // the character, as in U+0041 'A'.
      int digits = spec.prec > 4 ? spec.prec : 4;
      if (static_cast<int>(hex.size()) < digits) text.append(digits - hex.size(), '0');
      text += hex;
      if (spec.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
        text += " '";
        AppendRune(text, static_cast<char32_t>(u));
        text += '\'';
      }
      // Zeros in front of "U+" would garble the text, so the width is filled with blanks.
      Spec no_zero = spec;
      no_zero.zero = false;
      Pad(out, no_zero, text);
      return;
    }
    default:
      BadVerb(out, spec);
  }
}

void Arg::Apply(std::string& out, const Spec& spec) const {
  // Comes before the kinds, so %T names a list or map as a whole and also works for a nil.
  if (spec.verb == 'T') {
    Pad(out, spec, TypeName());
    return;
  }
  switch (kind_) {
    case Kind::kString:
      ApplyText(out, spec, s_);
      return;
    case Kind::kInt:
    case Kind::kUint:
      ApplyInteger(out, spec);
      return;
    case Kind::kBool:
      if (spec.verb == 't' || spec.verb == 'v') {
        Pad(out, spec, b_ ? "true" : "false");
      } else {
        BadVerb(out, spec);
      }
      return;
    case Kind::kDouble:
      switch (spec.verb) {
        case 'v':
          FormatFloat(out, spec, d_, float32_, 'g');
          return;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          FormatFloat(out, spec, d_, float32_, spec.verb);
          return;
        default:
          BadVerb(out, spec);
      }
      return;
    case Kind::kError:
      // A nil leaves err_ empty, so this test has to come before the Text() call below.
      if (is_nil_) {
        if (spec.verb == 'v') {
          Pad(out, spec, "<nil>");
        } else {
          BadVerb(out, spec);
        }
        return;
      }
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' ||
          spec.verb == 'X') {
        ApplyText(out, spec, err_->Text());
      } else {
        BadVerb(out, spec);
      }
      return;
    case Kind::kStringer:
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' ||
          spec.verb == 'X') {
        // Both texts were made when the Arg was built, so the record itself is not touched here.
        ApplyText(out, spec, spec.plus_v ? s_plus_ : s_);
      } else {
        BadVerb(out, spec);
      }
      return;
    case Kind::kDuration:
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' ||
          spec.verb == 'X') {
        ApplyText(out, spec, DurationString(std::chrono::nanoseconds(i_)));
      } else {
        ApplyInteger(out, spec);
      }
      return;
    case Kind::kPointer: {
      bool text_verb = spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q' ||
                       spec.verb == 'x' || spec.verb == 'X';
      // Pointers to records with a ToString() show that text under these verbs, so %x gives the
      // hex of the text and not of the address; %p and %d still reach the address below.
      if (has_text_ && text_verb) {
        if (is_nil_) {
          Pad(out, spec, "<nil>");
        } else {
          ApplyText(out, spec, spec.plus_v ? s_plus_ : s_);
        }
        return;
      }
      switch (spec.verb) {
        case 'v':
          // Only v writes <nil> here; %p of a null pointer falls to the number and gives 0x0.
          if (is_nil_) {
            Pad(out, spec, "<nil>");
            return;
          }
          [[fallthrough]];
        case 'p': {
          Spec hex = spec;
          hex.sharp = !spec.sharp;  // "0x" unless '#' asks for the bare digits
          FormatInteger(out, hex, u_, false, 16, 'x', kLowerHex);
          return;
        }
        case 'b':
        case 'o':
        case 'd':
        case 'x':
        case 'X': {
          FormatInteger(out, spec, u_, false,
                        spec.verb == 'b'   ? 2
                        : spec.verb == 'o' ? 8
                        : spec.verb == 'd' ? 10
                                           : 16,
                        spec.verb, spec.verb == 'X' ? kUpperHex : kLowerHex);
          return;
        }
        default:
          BadVerb(out, spec);
      }
      return;
    }
    case Kind::kList:
      // Under other verbs a byte list prints element by element: "hi" under %d gives [104 105].
      if (bytes_ &&
          (spec.verb == 's' || spec.verb == 'q' || spec.verb == 'x' || spec.verb == 'X')) {
        ApplyText(out, spec, s_);
        return;
      }
      out += '[';
      for (size_t i = 0; i < list_.size(); i++) {
        if (i > 0) out += ' ';
        // The directive applies to each element and not to the list, so %3d of 1 and 2 gives [  1
        // 2], and a wrong verb is reported once per element.
        list_[i].Apply(out, spec);
      }
      out += ']';
      return;
    case Kind::kMap:
      out += "map[";
      // Keys and values alternate in list_, a pair at a time, so i always stands on a key.
      for (size_t i = 0; i + 1 < list_.size(); i += 2) {
        if (i > 0) out += ' ';
        list_[i].Apply(out, spec);
        out += ':';
        list_[i + 1].Apply(out, spec);
      }
      out += ']';
      return;
  }
}

std::string FormatArgs(std::string_view fmt, const Arg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t arg_num = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t next = fmt.find('%', i);
    if (next == std::string_view::npos) {
      out += fmt.substr(i);
      break;
    }
    out += fmt.substr(i, next - i);
    i = next + 1;
    Arg::Spec spec;
    if (!ParseSpec(fmt, &i, &spec, out, args, n, &arg_num)) {
      out += "%!(NOVERB)";
      break;
    }
    // Tested before the argument count, because %% takes no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (arg_num >= n) {
      out += "%!";
      AppendRune(out, spec.verb);
      out += "(MISSING)";
      continue;
    }
    // Without this, %+v would put a plus sign on numbers and %#v would add prefixes.
    if (spec.verb == 'v') {
      spec.plus_v = spec.plus;
      spec.plus = false;
      spec.sharp = false;
    }
    args[arg_num++].Apply(out, spec);
  }
  // Arguments left over are listed with type and value, such as %!(EXTRA int32=3). A format that
  // ended without a verb also gets here, so both notes can appear.
  if (arg_num < n) {
    out += "%!(EXTRA ";
    for (size_t k = arg_num; k < n; k++) {
      if (k > arg_num) out += ", ";
      const Arg& a = args[k];
      if (a.kind_ == Arg::Kind::kError && a.is_nil_) {
        out += "<nil>";
      } else {
        out += a.TypeName();
        out += '=';
        a.Apply(out, Arg::Spec{});
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace base
