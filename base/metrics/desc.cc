/*
 * Builds metric descriptions and matches label values against them. NewDesc stores name, help and
 * labels, keeps the first broken rule in err_ instead of failing, and derives two keys: id_ from
 * the name and constant label values, dim_key_ from the help and label names. The label value
 * functions later check a series' values against a finished description, by position or by name,
 * and return their errors; LabelBug turns such an error into an aborted task.
 */
#include <algorithm>
#include <set>

#include "base/metrics/metrics.h"
#include "base/process.h"
#include "base/sprintf.h"

namespace base::metrics {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, "_" and ":" may stand anywhere, digits only after the first character: "h2" passes,
// "2h" does not.
bool ValidMetricName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (!(IsAlpha(c) || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

// "__" names are reserved for the scraper's own labels.
bool ValidLabelName(const std::string& name) {
  // rfind from position 0 can match only at the start, so "__a" is refused and "a__b" is not.
  if (name.empty() || name.rfind("__", 0) == 0) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (!(IsAlpha(c) || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool ValidUTF8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 0x03 and becomes (0x03 << 6) |
      // 0x29 = 0xE9.
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum is indexed by sequence length: C0 80 decodes to 0, below kMin[2] = 0x80, and is
    // refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Length-prefixed, so no choice of names and values makes two different lists equal.
void AppendPart(std::string& out, const std::string& part) {
  // "ab", "c" gives "2:ab1:c", while "a", "bc" gives "1:a2:bc".
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

}  // namespace

std::string BuildFQName(const std::string& ns, const std::string& subsystem,
                        const std::string& name) {
  // Without a name the other parts are dropped too; NewDesc then reports the empty result as an
  // invalid metric name.
  if (name.empty()) return "";
  std::string out;
  for (const std::string* part : {&ns, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

DescPtr NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
                Labels const_labels) {
  // The constructor is private and open to this friend function, but not to std::make_shared,
  // hence the plain new.
  auto d = std::shared_ptr<Desc>(new Desc());
  d->fq_name_ = std::move(fq_name);
  d->help_ = std::move(help);
  d->variable_labels_ = std::move(variable_labels);
  // Labels is a std::map, so the pairs arrive sorted by name, and both keys below come out the
  // same however the caller listed them.
  for (auto& [name, value] : const_labels) d->const_labels_.emplace_back(name, value);

  auto fail = [&](Error err) {
    // Only the first error is kept; the checks go on, but later ones do not replace it.
    if (!d->err_) d->err_ = std::move(err);
  };
  if (!ValidMetricName(d->fq_name_)) fail(Errorf("%q is not a valid metric name", d->fq_name_));
  std::set<std::string> names;
  for (const auto& [name, value] : d->const_labels_) {
    if (!ValidLabelName(name)) {
      fail(Errorf("%q is not a valid label name for metric %q", name, d->fq_name_));
    }
    if (!ValidUTF8(value)) fail(Errorf("label value %q is not valid UTF-8", value));
    names.insert(name);
  }
  for (const auto& name : d->variable_labels_) {
    if (!ValidLabelName(name)) {
      fail(Errorf("%q is not a valid label name for metric %q", name, d->fq_name_));
    }
    // names already holds the constant labels, so this catches a clash with one of them as well as
    // a variable label given twice.
    if (!names.insert(name).second) {
      fail(Errorf("duplicate label names in constant and variable labels for metric %q",
                  d->fq_name_));
    }
  }

  AppendPart(d->id_, d->fq_name_);
  // Values only: the names go into dim_key_, on which descriptions sharing a metric name must
  // agree.
  for (const auto& [name, value] : d->const_labels_) AppendPart(d->id_, value);
  AppendPart(d->dim_key_, d->help_);
  for (const auto& [name, value] : d->const_labels_) AppendPart(d->dim_key_, name);
  // Marked, so that moving a label between constant and variable changes the dimensions.
  for (const auto& name : d->variable_labels_) AppendPart(d->dim_key_, "$" + name);
  return d;
}

DescPtr NewInvalidDesc(Error err) {
  auto d = std::shared_ptr<Desc>(new Desc());
  // A null err is replaced, so the result always counts as invalid.
  d->err_ = err ? std::move(err) : NewError("invalid descriptor");
  return d;
}

std::string Desc::ToString() const {
  std::string consts;
  for (const auto& [name, value] : const_labels_) {
    if (!consts.empty()) consts += ',';
    consts += name + "=" + Quote(value);
  }
  return Sprintf("Desc{fqName: %q, help: %q, constLabels: {%s}, variableLabels: %v}", fq_name_,
                 help_, consts, variable_labels_);
}

// Values are matched by position, so only their count and encoding can be checked, not their
// order.
Error ValidateLabelValues(const Desc& desc, const std::vector<std::string>& label_values) {
  if (label_values.size() != desc.variable_labels().size()) {
    return Errorf("inconsistent label cardinality: expected %d label values but got %d in %q",
                  desc.variable_labels().size(), label_values.size(), desc.fq_name());
  }
  for (const auto& v : label_values) {
    if (!ValidUTF8(v)) return Errorf("label value %q is not valid UTF-8", v);
  }
  return nullptr;
}

Result<std::vector<std::string>> LabelValuesFromMap(const Desc& desc, const Labels& labels) {
  if (labels.size() != desc.variable_labels().size()) {
    return {{},
            Errorf("inconsistent label cardinality: expected %d label values but got %d in %q",
                   desc.variable_labels().size(), labels.size(), desc.fq_name())};
  }
  std::vector<std::string> values;
  values.reserve(labels.size());
  // Values are taken in the description's label order, not the map's. With equal sizes and
  // distinct names, finding each name also proves that the map has no extra one. UTF-8 is left to
  // ValidateLabelValues, which GetMetricWithLabelValues calls.
  for (const auto& name : desc.variable_labels()) {
    auto it = labels.find(name);
    if (it == labels.end()) {
      return {{}, Errorf("label name %q missing in label map of %q", name, desc.fq_name())};
    }
    values.push_back(it->second);
  }
  return {std::move(values), nullptr};
}

// Declared [[noreturn]]: MustGet relies on it, as it would otherwise go on to return the failed
// result's value.
void LabelBug(const Error& err) { AbortTask(ErrText(err)); }

}  // namespace base::metrics
