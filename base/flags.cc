/*
 * Parses command-line options into typed storage that callers hold pointers to, and prints the
 * option list. Options are defined first, each with its default; parsing then copies the arguments
 * and takes options off the front, one per step, until a step reports the end or an error.
 * Whatever is left of that copy is what the caller reads as the remaining arguments. A rejected
 * line writes its complaint and the usage before the error is returned.
 */
#include "base/flags.h"

#include <iostream>
#include <stdexcept>

#include "base/sprintf.h"
#include "base/strconv.h"

namespace base {

const Error ErrHelp = NewError("flag: help requested");

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

// Refuses names that ParseOne could never match, since it strips the dashes and cuts the name at
// the first "=". Each Flag has its own allocation, so pointers already handed out stay valid as
// more options are defined.
FlagSet::Flag& FlagSet::Define(const std::string& name, Kind kind, const std::string& usage) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::logic_error("flag " + name + ": bad name");
  }
  auto [it, added] = flags_.emplace(name, std::make_unique<Flag>());
  if (!added) throw std::logic_error(name_ + " flag redefined: " + name);
  it->second->kind = kind;
  it->second->usage = usage;
  return *it->second;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  Flag& f = Define(name, Kind::kString, usage);
  f.s = def;
  // Kept apart from the value, so the list still shows the default after parsing has changed the
  // option.
  f.def_text = def;
  return &f.s;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = Define(name, Kind::kBool, usage);
  f.b = def;
  f.def_text = def ? "true" : "false";
  return &f.b;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag& f = Define(name, Kind::kInt, usage);
  f.i = def;
  f.def_text = std::to_string(def);
  return &f.i;
}

int64_t* FlagSet::Int64(const std::string& name, int64_t def, const std::string& usage) {
  Flag& f = Define(name, Kind::kInt64, usage);
  f.i = def;
  f.def_text = std::to_string(def);
  return &f.i;
}

uint64_t* FlagSet::Uint64(const std::string& name, uint64_t def, const std::string& usage) {
  Flag& f = Define(name, Kind::kUint64, usage);
  f.u = def;
  f.def_text = std::to_string(def);
  return &f.u;
}

namespace {

// The reason part of a value complaint: the parser's detail is not shown.
Error Reason(const Error& err) {
  return Is(err, ErrRange) ? NewError("value out of range") : NewError("parse error");
}

}  // namespace

Error FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      f.s = value;
      return nullptr;
    case Kind::kBool: {
      auto [v, err] = ParseBool(value);
      if (err) return Reason(err);
      f.b = v;
      return nullptr;
    }
    case Kind::kInt:
    case Kind::kInt64: {
      // Base 0 takes the base from the prefix, so "0x10" gives 16. On an error the stored value
      // stays as it was.
      auto [v, err] = ParseInt(value, 0, 64);
      if (err) return Reason(err);
      f.i = v;
      return nullptr;
    }
    case Kind::kUint64: {
      auto [v, err] = ParseUint(value, 0, 64);
      if (err) return Reason(err);
      f.u = v;
      return nullptr;
    }
  }
  return nullptr;
}

Error FlagSet::Fail(const std::string& complaint) {
  *out_ << complaint << "\n";
  Usage();
  return NewError(complaint);
}

void FlagSet::Usage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(*out_);
}

// True means one option was consumed and the next may be tried. False means either the end, with
// *err left alone, or a failure, with *err set; Parse tells them apart by starting from a null
// error.
bool FlagSet::ParseOne(Error* err) {
  if (rest_.empty()) return false;
  const std::string s = rest_.front();
  // An empty argument or a lone "-" is not an option: it stays in rest_ and ends the parsing.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      rest_.erase(rest_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail(Sprintf("bad flag syntax: %s", s));
    return false;
  }
  rest_.erase(rest_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "--id=tg1=x" gives the name "id" and the value "tg1=x". The value
  // must be copied out before the name is cut short.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Tested only after the lookup fails, so an option defined as "h" or "help" takes precedence.
    if (name == "help" || name == "h") {
      Usage();
      *err = ErrHelp;
      return false;
    }
    *err = Fail(Sprintf("flag provided but not defined: -%s", name));
    return false;
  }
  Flag& f = *it->second;
  if (f.kind == Kind::kBool) {
    if (has_value) {
      if (auto e = Set(f, value)) {
        *err = Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, e));
        return false;
      }
    } else {
      f.b = true;
    }
    return true;
  }
  // has_value decides, not an empty value: "-id=" stores an empty string and leaves the next
  // argument in place.
  if (!has_value && !rest_.empty()) {
    value = rest_.front();
    rest_.erase(rest_.begin());
    has_value = true;
  }
  if (!has_value) {
    *err = Fail(Sprintf("flag needs an argument: -%s", name));
    return false;
  }
  if (auto e = Set(f, value)) {
    *err = Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, e));
    return false;
  }
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  // Option values are not reset here, so a second Parse starts from what the first one stored.
  rest_ = args;
  Error err;
  while (ParseOne(&err)) {
  }
  return err;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    switch (f->kind) {
      case Kind::kString:
        line += " string";
        break;
      case Kind::kInt:
      case Kind::kInt64:
        line += " int";
        break;
      case Kind::kUint64:
        line += " uint";
        break;
      case Kind::kBool:
        break;
    }
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Help text after a line break gets the same indent as its first line.
    for (char c : f->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    const bool zero = f->kind == Kind::kString ? f->def_text.empty()
                      : f->kind == Kind::kBool ? f->def_text == "false"
                                               : f->def_text == "0";
    if (!zero) {
      line += f->kind == Kind::kString ? Sprintf(" (default %q)", f->def_text)
                                       : " (default " + f->def_text + ")";
    }
    out << line << "\n";
  }
}

}  // namespace base
