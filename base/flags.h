// The option parser of the command-line tools.
//
//   base::FlagSet fs("tg-attach");
//   std::string* id = fs.String("id", "", "Target Group Id");
//   int64_t* lun = fs.Int("lun", -1, "Lun number to export");
//   if (auto err = fs.Parse(args)) return base::FlagSet::kExitStatus;  // complaint written
//
// Syntax: one or two dashes and a long name, the value after "=" or as the next argument; a
// boolean is set by its name alone and cleared only by "=false" (or another false form).
// Parsing stops at the first argument that is not an option, and after "--". Prefixes and
// single-letter bundles are not recognised.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Parse's result when "-h" or "-help" was asked for (and not defined as an option).
extern const Error ErrHelp;

class FlagSet {
 public:
  // The status a program ends with after a malformed option line.
  static constexpr int kExitStatus = 2;

  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the option's storage, owned by the set and holding the default until parsed.
  // A name defined twice is a programming error.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  int64_t* Int64(const std::string& name, int64_t def, const std::string& usage);
  uint64_t* Uint64(const std::string& name, uint64_t def, const std::string& usage);

  // Where complaints and the usage go (standard error until set). Not owned.
  void SetOutput(std::ostream* out) { out_ = out; }

  // Parses args (without the program or command name). A malformed line writes its complaint
  // (none for a help request), "Usage of <name>:" and the option list, and returns the error.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // What follows the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // One entry per option in name order: "  -name type" and the help text on the next line
  // (on the same line for a one-letter boolean), with " (default v)" unless v is the zero value.
  void PrintDefaults(std::ostream& out) const;
  const std::string& Name() const { return name_; }

 private:
  enum class Kind { kString, kBool, kInt, kInt64, kUint64 };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::string s;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
  };
  Flag& Define(const std::string& name, Kind kind, const std::string& usage);
  Error Set(Flag& f, const std::string& value);
  // Parses one option off the front of rest_; false when options have ended.
  bool ParseOne(Error* err);
  Error Fail(const std::string& complaint);
  void Usage() const;

  std::string name_;
  std::ostream* out_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // sorted: the list's order
  std::vector<std::string> rest_;
  bool parsed_ = false;
};

}  // namespace base
