/*
 * Checks the scripted runner through its public calls: rule order and run counts, the default
 * reply, and a hanging run that ends on cancel. The first test drives one runner through a table
 * of runs and then compares the logs it kept; the other two build a runner each.
 */
#include "base/recording_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/context.h"

namespace base {
namespace {

TEST(RecordingRunnerTest, AnswersFromTheScriptInOrder) {
  RecordingRunner runner;
  runner.On({"/bin/tool", "list"}, {.out = "a b\n", .err_text = "note\n"});
  runner.On({"/bin/tool", "set"}, {.err_text = "tool: refused\n", .exit = 1}, Match::kPrefix, 1);
  runner.On({"/bin/tool", "set"}, {.signal = SIGKILL}, Match::kPrefix);
  runner.On({"/bin/tool", "start"}, {.start_err = NewError("fork/exec /bin/tool: denied")});

  struct Case {
    Argv argv;
    Stdout mode;
    std::string out, err_text, err;
  };
  // The rows share one runner, so their order matters: the two equal "set" rows get different
  // answers because the first uses up the one-run rule.
  const Case cases[] = {
      {{"/bin/tool", "list"}, Stdout::kCapture, "a b\n", "note\n", "<nil>"},
      // Output is handed over only when the caller captures it.
      {{"/bin/tool", "list"}, Stdout::kDiscard, "", "note\n", "<nil>"},
      // The exact rule does not answer a longer list.
      {{"/bin/tool", "list", "-v"}, Stdout::kCapture, "", "", "<nil>"},
      // The first prefix rule has one run, the next answers from then on.
      {{"/bin/tool", "set", "k=v"}, Stdout::kDiscard, "", "tool: refused\n", "exit status 1"},
      {{"/bin/tool", "set", "k=v"}, Stdout::kDiscard, "", "", "signal: killed"},
      {{"/bin/tool", "start"}, Stdout::kDiscard, "", "", "fork/exec /bin/tool: denied"},
  };
  std::vector<Argv> want_calls;
  for (const auto& c : cases) {
    RunResult r = runner.Run(c.argv, c.mode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err_text, c.err_text);
    EXPECT_EQ(ErrText(r.err), c.err);
    want_calls.push_back(c.argv);
  }
  EXPECT_EQ(runner.Calls(), want_calls);
  EXPECT_EQ(runner.Unmatched(), (std::vector<Argv>{{"/bin/tool", "list", "-v"}}));
  EXPECT_EQ(runner.CallsOf("/bin/other"), std::vector<Argv>{});
  // Entry 1 belongs to the second row, the "list" run that discarded its output.
  EXPECT_EQ(runner.StdoutModes()[1], Stdout::kDiscard);
}

TEST(RecordingRunnerTest, DefaultAnswersWhatNoRuleDoes) {
  RecordingRunner runner;
  // Echoing the last argument shows that the fallback is given the real argument list.
  runner.SetDefault([](const Argv& argv) { return FakeReply{.out = argv.back(), .exit = 2}; });
  RunResult r = runner.Run({"/bin/x", "echo-me"}, Stdout::kCapture);
  EXPECT_EQ(r.out, "echo-me");
  EXPECT_EQ(ExitStatusOf(r.err), 2);
  EXPECT_TRUE(runner.Unmatched().empty());
}

TEST(RecordingRunnerTest, HangingRunEndsWithItsContext) {
  RecordingRunner runner;
  runner.On({"/bin/slow"}, {.hang = true});
  auto [ctx, cancel] = WithCancel(Background());
  RunResult r;
  std::thread t([&] { r = runner.Run(ctx, {"/bin/slow"}); });
  // Cancel may land before the thread reaches Run or while it waits. Run looks at hang before the
  // context's error, so both orders end as a killed run.
  cancel();
  t.join();
  EXPECT_EQ(ErrText(r.err), "signal: killed");
  EXPECT_TRUE(Is(r.err, ErrCanceled));
}

}  // namespace
}  // namespace base
