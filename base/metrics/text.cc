/*
 * Renders metric families as the text exposition page. There are two writers, one for families
 * with label pairs and one for the packed rows of a gathering, and both go over their input twice:
 * first to estimate the page's size, then to append headers and samples. The row writer unpacks
 * label values as views while it writes, in step with the sorted names the row points at, so names
 * and values must keep the same order. It also empties each family after writing it, so its input
 * can be written once. A change to the layout has to be made in both writers.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/metrics/metrics.h"
#include "base/metrics/rows.h"

namespace base::metrics {
namespace {

// Quotes are escaped just for label values, which stand between quotes; help text keeps its own.
// The backslash is doubled so that a literal backslash followed by n stays distinct from an
// escaped newline.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// {a="x",b="y"}, with an extra label (the bucket bound) last; nothing without labels.
void AppendLabels(std::string& out, const std::vector<LabelPair>& labels, const char* extra_name,
                  const std::string& extra_value) {
  // A histogram without labels still needs braces for its bound, as in x_bucket{le="1"}, hence the
  // test of both.
  if (labels.empty() && !extra_name) return;
  out += '{';
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += l.name;
    out += "=\"";
    AppendEscaped(out, l.value, true);
    out += '"';
  }
  if (extra_name) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    AppendEscaped(out, extra_value, true);
    out += '"';
  }
  out += '}';
}

// The value arrives as text, so that integer counts and formatted doubles share one path without a
// conversion in between.
void AppendSample(std::string& out, const std::string& name, const char* suffix,
                  const std::vector<LabelPair>& labels, const char* extra_name,
                  const std::string& extra_value, const std::string& value) {
  out += name;
  out += suffix;
  AppendLabels(out, labels, extra_name, extra_value);
  out += ' ';
  out += value;
  out += '\n';
}

// Help is escaped because a raw newline in it would end the comment line and turn the rest into a
// line of its own.
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view help,
                        MetricType type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += MetricTypeName(type);
  out += '\n';
}

}  // namespace

// There is no default label, so a compiler can warn about a type without a case; a value outside
// the enum still ends as "untyped".
const char* MetricTypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

std::string FormatValue(double v) {
  // Handled first, because to_chars writes these without an exponent, and the search for 'e' below
  // would find nothing.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then the %g layout: exponent form below 1e-4 and from 1e+06 on.
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1234.5 becomes 1.2345e+03. The longest such text is well below 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // 999999 has exponent 5 and is written out, 1000000 stays 1e+06; 0.0001 is written out, 0.00001
  // stays 1e-05.
  if (exp < -4 || exp >= 6) return sci;
  std::string mantissa = sci.substr(0, e);
  bool neg = mantissa[0] == '-';
  if (neg) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // For 0.00025 the digits are 25 and the exponent is -4, so three zeros go between the point and
  // the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The point falls after exp + 1 digits: 12345 with exponent 3 gives 1234.5. With too few digits
  // zeros fill up, so 100, held as digit 1 with exponent 2, gets two.
  size_t int_digits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out += digits.substr(0, int_digits);
    out += '.';
    out += digits.substr(int_digits);
  }
  return out;
}

void WriteTextFormat(std::string& out, const std::vector<MetricFamily>& families) {
  // Room for the page at once: grown by doubling, a page of megabytes held its last two sizes
  // while it was copied. Exact but for escapes; a histogram's lines are counted at their longest.
  size_t room = out.size();
  for (const auto& f : families) {
    if (f.series.empty()) continue;
    // The name appears in both header lines. The 32 covers their fixed text, 18 characters, and a
    // type name of at most nine.
    room += 2 * f.name.size() + f.help.size() + 32;
    for (const auto& s : f.series) {
      size_t line = f.name.size() + 2;  // the space and the newline
      // Two braces and a comma between neighbours; the 3 added for each label below is the equals
      // sign and two quotes.
      if (!s.labels.empty()) line += 2 + s.labels.size() - 1;
      for (const auto& l : s.labels) line += l.name.size() + l.value.size() + 3;
      if (f.type != MetricType::kHistogram) {
        room += line + FormatValue(s.value).size();
        continue;
      }
      // Besides the buckets there can be a +Inf line, a sum and a count. The 64 leaves room for
      // the suffix, the le label and the number.
      room += (line + 64) * (s.buckets.size() + 3);
    }
  }
  // This is a reservation and no limit: where escapes make the text longer than estimated, the
  // string simply grows.
  out.reserve(room);
  for (const auto& f : families) {
    if (f.series.empty()) continue;
    AppendFamilyHeader(out, f.name, f.help, f.type);
    for (const auto& s : f.series) {
      if (f.type != MetricType::kHistogram) {
        AppendSample(out, f.name, "", s.labels, nullptr, "", FormatValue(s.value));
        continue;
      }
      // Counts are written as integers: a double would round them above 2^53.
      bool has_inf = false;
      for (const auto& b : s.buckets) {
        // Overwritten in each round, so after the loop it speaks of the last bucket alone; the
        // code relies on +Inf, if present, coming last.
        has_inf = std::isinf(b.upper_bound) && b.upper_bound > 0;
        AppendSample(out, f.name, "_bucket", s.labels, "le", FormatValue(b.upper_bound),
                     std::to_string(b.cumulative_count));
      }
      // The page needs a +Inf bucket, and its cumulative count is by definition the total. With no
      // buckets at all, this is the one bucket line written.
      if (!has_inf) {
        AppendSample(out, f.name, "_bucket", s.labels, "le", "+Inf",
                     std::to_string(s.sample_count));
      }
      AppendSample(out, f.name, "_sum", s.labels, nullptr, "", FormatValue(s.sample_sum));
      AppendSample(out, f.name, "_count", s.labels, nullptr, "", std::to_string(s.sample_count));
    }
  }
}

namespace internal {

// Reads the length seven bits at a time, lowest first: bytes 0xAC 0x02 give 44 + 2 * 128 = 300.
// The result is a view into the packed string, so it must not outlive or survive a change of that
// string. An empty rest gives an empty value.
std::string_view NextValue(std::string_view& rest) {
  size_t size = 0;
  int shift = 0;
  size_t i = 0;
  while (i < rest.size()) {
    const auto b = static_cast<uint8_t>(rest[i++]);
    size |= static_cast<size_t>(b & 0x7f) << shift;
    shift += 7;
    if ((b & 0x80) == 0) break;
  }
  std::string_view value = rest.substr(i, size);
  // Removing more than is there would be undefined, so the step is capped at what remains.
  rest.remove_prefix(std::min(rest.size(), i + size));
  return value;
}

// The high bit marks that another length byte follows: 127 takes one byte, 128 takes 0x80 0x01, an
// empty value a single zero byte. Equal values pack to equal bytes, which lets gathering compare
// whole rows as strings.
void AppendValue(std::string& out, std::string_view value) {
  size_t size = value.size();
  while (size >= 0x80) {
    out += static_cast<char>((size & 0x7f) | 0x80);
    size >>= 7;
  }
  out += static_cast<char>(size);
  out += value;
}

namespace {

// As AppendLabels, of a row.
void AppendRowLabels(std::string& out, const Row& row, const char* extra_name,
                     const std::string& extra_value) {
  if (row.names->empty() && !extra_name) return;
  out += '{';
  bool first = true;
  std::string_view values = row.values;
  for (const std::string& name : *row.names) {
    if (!first) out += ',';
    first = false;
    out += name;
    out += "=\"";
    // Each call takes one value off the local view, so it must run exactly once per name. The row
    // itself is untouched and can be written again for the next histogram line.
    AppendEscaped(out, NextValue(values), true);
    out += '"';
  }
  if (extra_name) {
    if (!first) out += ',';
    out += extra_name;
    out += "=\"";
    AppendEscaped(out, extra_value, true);
    out += '"';
  }
  out += '}';
}

void AppendRowSample(std::string& out, const std::string& name, const char* suffix, const Row& row,
                     const char* extra_name, const std::string& extra_value,
                     const std::string& value) {
  out += name;
  out += suffix;
  AppendRowLabels(out, row, extra_name, extra_value);
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

// The rows point at label names owned by the gathering, which therefore has to outlive this call.
// Names and help remain in the families afterwards, but their rows are gone.
void WriteRowsText(std::string& out, std::vector<RowFamily>& families) {
  // Room for the page at once, as WriteTextFormat takes it.
  size_t room = out.size();
  for (const auto& f : families) {
    if (f.rows.empty()) continue;
    room += 2 * f.name.size() + f.help.size() + 32;
    for (const Row& row : f.rows) {
      size_t line = f.name.size() + 2;
      const size_t labels = row.names->size();
      if (labels > 0) line += 2 + labels - 1;
      std::string_view values = row.values;
      for (const std::string& name : *row.names) {
        // Unpacking is needed even for the estimate, since the size of a value is known from its
        // length prefix alone.
        line += name.size() + NextValue(values).size() + 3;
      }
      if (f.type != MetricType::kHistogram) {
        room += line + FormatValue(row.value).size();
        continue;
      }
      room += (line + 64) * (row.histogram->buckets.size() + 3);
    }
  }
  out.reserve(room);
  for (auto& f : families) {
    if (f.rows.empty()) continue;
    AppendFamilyHeader(out, f.name, f.help, f.type);
    for (const Row& row : f.rows) {
      if (f.type != MetricType::kHistogram) {
        AppendRowSample(out, f.name, "", row, nullptr, "", FormatValue(row.value));
        continue;
      }
      // A row in a histogram family must have its histogram part set; it is dereferenced here and
      // in the estimate without a test.
      const HistogramPart& h = *row.histogram;
      bool has_inf = false;
      for (const auto& b : h.buckets) {
        has_inf = std::isinf(b.upper_bound) && b.upper_bound > 0;
        AppendRowSample(out, f.name, "_bucket", row, "le", FormatValue(b.upper_bound),
                        std::to_string(b.cumulative_count));
      }
      if (!has_inf) {
        AppendRowSample(out, f.name, "_bucket", row, "le", "+Inf", std::to_string(h.sample_count));
      }
      AppendRowSample(out, f.name, "_sum", row, nullptr, "", FormatValue(h.sample_sum));
      AppendRowSample(out, f.name, "_count", row, nullptr, "", std::to_string(h.sample_count));
    }
    // Given back as written: the page grows as they go.
    std::vector<Row>().swap(f.rows);
  }
}

}  // namespace internal

}  // namespace base::metrics
