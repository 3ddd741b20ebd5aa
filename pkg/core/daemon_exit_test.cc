#include "pkg/core/daemon_exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/test_files.h"
#include "pkg/core/log.h"

namespace core {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;

const base::Error kRefusal = base::NewError("prog runs on this node already");

// Before the log file is set up (a second start refused by the node's lock): the one line on
// standard error, nothing logged, not even where the log would go.
TEST(DaemonExitTest, AFailureBeforeTheLogFileSaysItOnStandardErrorOnly) {
  // A fresh process: another test's log file must not count as this one's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FailDaemon(kRefusal), ExitedWithCode(255), StrEq("prog runs on this node already\n"));
  // What the caller held back for standard error follows the line.
  EXPECT_EXIT(FailDaemon(kRefusal, [] { std::fputs("held\n", stderr); }), ExitedWithCode(255),
              StrEq("prog runs on this node already\nheld\n"));
}

// With the log file: the error and the exit status the process really ends with.
TEST(DaemonExitTest, TheLoggedExitCodeIsTheExitStatus) {
  // A forked child: it writes where this process reads (the statement sets up the log itself).
  GTEST_FLAG_SET(death_test_style, "fast");
  base::TempDir tmp("daemon_exit_test");
  const std::string log = tmp.Path("d.log");
  struct Case {
    const char* name;
    std::function<void()> end;
    int status;
    std::string logged, stderr_text;
  };
  const Case cases[] = {
      {"failed start", [] { FailDaemon(kRefusal); }, 255, "msg=\"prog runs on this node already\"",
       "prog runs on this node already\n"},
      {"failure", [] { ExitDaemon(-1); }, 255, "", ""},
      {"stop", [] { ExitDaemon(0); }, 0, "", ""},
      // A fatal line is said on standard error too.
      {"fatal line",
       [] {
         LogExitOnFatal();
         Log().Fatalf("lost the socket");
       },
       1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::WriteText(log, "");
    const ::testing::Matcher<const std::string&> on_stderr =
        c.status == 1 ? ::testing::Matcher<const std::string&>(
                            HasSubstr("level=fatal msg=\"lost the socket\""))
                      : ::testing::Matcher<const std::string&>(StrEq(c.stderr_text));
    EXPECT_EXIT(
        {
          if (SetLogFile(log)) std::_Exit(3);
          c.end();
        },
        ExitedWithCode(c.status), on_stderr);
    const std::string text = base::ReadText(log);
    EXPECT_THAT(text, HasSubstr("Exited with code " + std::to_string(c.status) + "\""));
    EXPECT_THAT(text, Not(HasSubstr("code -1")));
    if (!c.logged.empty()) {
      EXPECT_THAT(text, HasSubstr("level=error " + c.logged)) << text;
    }
  }
}

}  // namespace
}  // namespace core
