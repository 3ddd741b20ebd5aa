/*
 * Checks the option parser from the outside: which argument lists it accepts, what it complains
 * about, and how the option list is laid out. The first two tests run tables of cases, each
 * against a newly built option set whose output goes to a string, so both the stored values and
 * the exact text written can be compared. The last one prints a small set of its own to cover
 * layout details that the shared set lacks.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace base {
namespace {

// The option set of one command, with every kind of option.
struct Cmd {
  // Must stay the first member: the initializers below call into it, and members are initialized
  // in declaration order.
  FlagSet fs{"tg-attach"};
  std::string* id = fs.String("id", "", "Target Group Id");
  std::string* mode = fs.String("mode", "explicit", "Target Group mode");
  bool* all = fs.Bool("all", false, "Print all");
  int64_t* lun = fs.Int("lun", -1, "Lun number to export");
  int64_t* bps = fs.Int64("read-bps", -1, "Maximum read bytes per second");
  uint64_t* lock = fs.Uint64("lock", 0, "Lock ID");
  std::ostringstream err;
  Cmd() { fs.SetOutput(&err); }
};

// The options come in name order, not in the order Cmd defines them. "all", "id" and "lock" show
// no default because theirs are false, empty and 0.
constexpr const char* kList =
    "  -all\n"
    "    \tPrint all\n"
    "  -id string\n"
    "    \tTarget Group Id\n"
    "  -lock uint\n"
    "    \tLock ID\n"
    "  -lun int\n"
    "    \tLun number to export (default -1)\n"
    "  -mode string\n"
    "    \tTarget Group mode (default \"explicit\")\n"
    "  -read-bps int\n"
    "    \tMaximum read bytes per second (default -1)\n";

// Each row gives the arguments, the expected value of every option and what Args() must return.
// Options that a row does not mention must still hold their defaults, so a value stored in the
// wrong option shows up too.
TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string id, mode;
    bool all;
    int64_t lun, bps;
    uint64_t lock;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "", "explicit", false, -1, -1, 0, {}},
      {{"-id", "tg1"}, "tg1", "explicit", false, -1, -1, 0, {}},
      {{"--id", "tg1"}, "tg1", "explicit", false, -1, -1, 0, {}},
      {{"-id=tg1"}, "tg1", "explicit", false, -1, -1, 0, {}},
      {{"--id=tg1=x"}, "tg1=x", "explicit", false, -1, -1, 0, {}},
      {{"-id="}, "", "explicit", false, -1, -1, 0, {}},
      // The next argument is the value even when it looks like an option.
      {{"-id", "-all"}, "-all", "explicit", false, -1, -1, 0, {}},
      {{"-mode", "implicit", "-lun", "3"}, "", "implicit", false, 3, -1, 0, {}},
      {{"-lun=-5", "-read-bps", "0x10"}, "", "explicit", false, -5, 16, 0, {}},
      {{"-lock", "18446744073709551615"}, "", "explicit", false, -1, -1, 18446744073709551615u, {}},
      // A boolean is set by its name alone, never by the next argument.
      {{"-all", "false"}, "", "explicit", true, -1, -1, 0, {"false"}},
      {{"--all", "-id", "x"}, "x", "explicit", true, -1, -1, 0, {}},
      {{"-all=true", "-all=false"}, "", "explicit", false, -1, -1, 0, {}},
      {{"-all=0"}, "", "explicit", false, -1, -1, 0, {}},
      // Parsing stops at the first non-option and after "--".
      {{"-all", "extra", "-id", "x"}, "", "explicit", true, -1, -1, 0, {"extra", "-id", "x"}},
      {{"--", "-id", "x"}, "", "explicit", false, -1, -1, 0, {"-id", "x"}},
      {{"-", "-id", "x"}, "", "explicit", false, -1, -1, 0, {"-", "-id", "x"}},
      // The last of repeated options wins.
      {{"-id", "a", "-id", "b"}, "b", "explicit", false, -1, -1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built anew for each row, because parsed values stay in the set and would leak into the next
    // row.
    Cmd cmd;
    ASSERT_EQ(cmd.fs.Parse(c.args), nullptr);
    EXPECT_EQ(*cmd.id, c.id);
    EXPECT_EQ(*cmd.mode, c.mode);
    EXPECT_EQ(*cmd.all, c.all);
    EXPECT_EQ(*cmd.lun, c.lun);
    EXPECT_EQ(*cmd.bps, c.bps);
    EXPECT_EQ(*cmd.lock, c.lock);
    EXPECT_EQ(cmd.fs.Args(), c.rest);
    // A successful parse writes nothing.
    EXPECT_EQ(cmd.err.str(), "");
  }
}

// Covers both ways a parse can fail: a complaint, and a help request.
TEST(FlagSetTest, Complaints) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // empty: the help request, which complains of nothing
  };
  // The twenty nines exceed the largest int64_t, 9223372036854775807, so the reason is the range.
  // "-1" for the unsigned option is a parse error instead, as a sign is not accepted there.
  const Case cases[] = {
      {{"-frob"}, "flag provided but not defined: -frob"},
      {{"--frob=1"}, "flag provided but not defined: -frob"},
      {{"-id"}, "flag needs an argument: -id"},
      {{"-all", "-lun"}, "flag needs an argument: -lun"},
      {{"-lun", "x"}, "invalid value \"x\" for flag -lun: parse error"},
      {{"-lun", "1.5"}, "invalid value \"1.5\" for flag -lun: parse error"},
      {{"-read-bps=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -read-bps: value out of range"},
      {{"-lock", "-1"}, "invalid value \"-1\" for flag -lock: parse error"},
      {{"-all=maybe"}, "invalid boolean value \"maybe\" for -all: parse error"},
      {{"---id"}, "bad flag syntax: ---id"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Cmd cmd;
    Error err = cmd.fs.Parse(c.args);
    // An assertion, since err is dereferenced below.
    ASSERT_NE(err, nullptr);
    if (c.complaint.empty()) {
      // Help is recognised by comparing with ErrHelp itself, and the output starts at the usage
      // with no complaint line before it.
      EXPECT_EQ(err, ErrHelp);
      EXPECT_EQ(cmd.err.str(), std::string("Usage of tg-attach:\n") + kList);
    } else {
      EXPECT_EQ(err->Text(), c.complaint);
      // The text written is the returned error's text on a line of its own, then the usage.
      EXPECT_EQ(cmd.err.str(), c.complaint + "\nUsage of tg-attach:\n" + kList);
    }
  }
  EXPECT_EQ(FlagSet::kExitStatus, 2);
}

// "f" fits on one line with its help, while "on" is one letter too long for that. It also shows
// that a true default is printed and that the second help line is indented; "q" shows a quote
// inside a default being escaped.
TEST(FlagSetTest, OptionListLayout) {
  FlagSet fs("x");
  fs.Bool("f", false, "one letter");
  fs.Bool("on", true, "two lines\nof help");
  fs.String("q", "a\"b", "quoted default");
  std::ostringstream out;
  // Writes to the given stream directly, so SetOutput is not needed and no "Usage of" heading
  // appears.
  fs.PrintDefaults(out);
  EXPECT_EQ(out.str(),
            "  -f\tone letter\n"
            "  -on\n    \ttwo lines\n    \tof help (default true)\n"
            "  -q string\n    \tquoted default (default \"a\\\"b\")\n");
}

}  // namespace
}  // namespace base
