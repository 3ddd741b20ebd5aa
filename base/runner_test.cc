/*
 * Runs real programs, mostly short shell scripts, through ProcessRunner and compares both captured
 * streams, the error text and the exit status with literal values. Scripts report back through
 * their output, or through files in a TempDir when the test must act while the program still runs.
 * The context tests drive cancellation from the test thread while another thread sits in Run, so
 * they join before reading the result. The last test needs no program: it feeds argument lists to
 * the masking functions.
 */
#include "base/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/eventually.h"
#include "base/sprintf.h"
#include "base/test_files.h"

namespace base {
namespace {

using Argv = std::vector<std::string>;

// Signal and start failure both give status -1, so the error text is what tells these two rows
// apart. A null error reads as "<nil>" and status 0.
TEST(RunnerTest, OutcomesOfARun) {
  struct Case {
    const char* name;
    Argv argv;
    Stdout mode;
    std::string want_out, want_err_text, want_err;
    int want_status;
  };
  const Case cases[] = {
      // Blanks, an empty argument and shell characters reach the program as they are.
      {"arguments exact",
       {"/usr/bin/printf", "[%s]", "a  b", "", "$HOME;*", "x"},
       Stdout::kCapture,
       "[a  b][][$HOME;*][x]",
       "",
       "<nil>",
       0},
      {"both streams and the status",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
       Stdout::kCapture,
       "out\n",
       "err\n",
       "exit status 3",
       3},
      {"output discarded",
       {"/bin/sh", "-c", "echo out; echo err >&2"},
       Stdout::kDiscard,
       "",
       "err\n",
       "<nil>",
       0},
      {"signal",
       {"/bin/sh", "-c", "echo dying >&2; kill -TERM $$"},
       Stdout::kCapture,
       "",
       "dying\n",
       "signal: terminated",
       -1},
      {"start failure",
       {"/nonexistent/prog", "a"},
       Stdout::kCapture,
       "",
       "",
       "fork/exec /nonexistent/prog: no such file or directory",
       -1},
      {"no standard input", {"/bin/cat"}, Stdout::kCapture, "", "", "<nil>", 0},
  };
  ProcessRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runner.Run(c.argv, c.mode);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.err_text, c.want_err_text);
    EXPECT_EQ(ErrText(r.err), c.want_err);
    EXPECT_EQ(ExitStatusOf(r.err), c.want_status);
  }
  // The cause survives the wrapping in PathError, so a caller can test for a missing program
  // without parsing the text.
  EXPECT_TRUE(Is(runner.Run({"/nonexistent/prog"}).err, fs::ErrNotExist));
}

// The shell fills standard output completely before it touches standard error. At 65536 bytes a
// read, 1000000 bytes need at least 16 reads, so the loop has to keep going back to both pipes.
TEST(RunnerTest, FullPipesOnBothStreamsDoNotStall) {
  ProcessRunner runner;
  RunResult r =
      runner.Run({"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"},
                 Stdout::kCapture);
  ASSERT_EQ(r.err, nullptr) << r.err_text;
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err_text.size(), 700000u);

  // With a cap of 1000, the first bytes are kept and the rest is still read and dropped. The null
  // error shows that the program could write everything and exit normally.
  ProcessRunner capped(1000);
  r = capped.Run({"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2"},
                 Stdout::kCapture);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.err_text.size(), 1000u);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Signal 0 delivers nothing and only checks that the pid exists. A killed process still counts as
// alive until its parent reaps it, hence the polling below.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The program ignores SIGTERM and leaves a child of its own; the end of the context kills both.
TEST(RunnerTest, EndOfContextKillsTheProgramAndWhatItStarted) {
  TempDir dir("runner_test");
  // The child's pid is written before the mark, so once the mark exists the pid file is complete.
  // The final wait keeps the shell running until it is killed.
  const std::string script =
      Sprintf("trap '' TERM; sleep 600 & echo $! > %s; echo started > %s; wait", dir.Path("child"),
              dir.Path("mark"));
  FakeClock clock;
  struct Case {
    const char* name;
    bool deadline;  // else cancelled
    Error want;
  };
  for (const Case& c :
       {Case{"cancel", false, ErrCanceled}, Case{"deadline", true, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.Path("mark").c_str());
    auto [ctx, cancel] = c.deadline ? WithTimeout(Background(), std::chrono::seconds(5), clock)
                                    : WithCancel(Background());
    RunResult r;
    std::thread t([&] { r = ProcessRunner().Run(ctx, {"/bin/sh", "-c", script}); });
    // The mark of the previous round was unlinked above, so finding one here means this round's
    // shell has started. Ending the context sooner could make Run return before it spawns
    // anything.
    ASSERT_TRUE(Eventually([&] { return Exists(dir.Path("mark")); }));
    if (c.deadline) {
      // The fake clock moves exactly the five seconds of the timeout, so the deadline passes
      // without real waiting.
      clock.Advance(std::chrono::seconds(5));
    } else {
      cancel();
    }
    t.join();
    cancel();
    // The text names only the signal; the reason the context ended is found through the error's
    // cause.
    EXPECT_EQ(ErrText(r.err), "signal: killed");
    EXPECT_TRUE(Is(r.err, c.want));
    EXPECT_EQ(ExitStatusOf(r.err), -1);
    FILE* f = std::fopen(dir.Path("child").c_str(), "r");
    ASSERT_NE(f, nullptr);
    int child = 0;
    ASSERT_EQ(std::fscanf(f, "%d", &child), 1);
    std::fclose(f);
    // The sleeper is a grandchild of ours, reaped by init once killed.
    EXPECT_TRUE(Eventually([&] { return !Alive(child); }));
  }
}

// A descriptor the caller left inheritable (a pipe a reader waits on) does not reach the program,
// nor what the program leaves running.
TEST(RunnerTest, TheProgramGetsNoneOfTheCallersOtherDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  // Descriptors 0 to 2 are replaced for every program, so a number below 3 would exist in the
  // shell anyway and prove nothing.
  ASSERT_GE(fd, 3);
  RunResult r = ProcessRunner().Run(
      {"/bin/sh", "-c", Sprintf("if test -e /proc/self/fd/%d; then echo inherited >&2; fi", fd)});
  ::close(fd);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.err_text, "");
}

TEST(RunnerTest, EndedContextRunsNothing) {
  TempDir dir("runner_test");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  RunResult r = ProcessRunner().Run(ctx, {"/usr/bin/touch", dir.Path("ran")});
  // Run hands back the context's own error unwrapped, before it makes a pipe or starts a program.
  EXPECT_EQ(r.err, ErrCanceled);
  EXPECT_FALSE(Exists(dir.Path("ran")));
}

TEST(RunnerTest, ConcurrentRunsKeepTheirOwnStreams) {
  ProcessRunner runner;
  constexpr int kThreads = 6, kRuns = 15;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; i++) {
        std::string tag = Sprintf("%d-%d", t, i);
        // The word "sh" becomes $0, the tag $1 and the status $2. For t = 2 and i = 7 both streams
        // must read "2-7" and the status must be 1.
        RunResult r =
            runner.Run({"/bin/sh", "-c", "printf %s \"$1\"; printf %s \"$1\" >&2; exit $2", "sh",
                        tag, std::to_string(i % 3)},
                       Stdout::kCapture);
        if (r.out != tag || r.err_text != tag || ExitStatusOf(r.err) != i % 3) bad[t]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
}

TEST(RunnerTest, MaskSecrets) {
  struct Case {
    Argv in, want;
  };
  // The key must end in exactly "password" before an equals sign, so "passwords=a" and a bare
  // "password" stay. An argument is masked to its end, so "x y" becomes one star.
  const Case cases[] = {
      {{"/iscsi/t/tpg1", "set", "auth", "userid=bob", "password=s3cret"},
       {"/iscsi/t/tpg1", "set", "auth", "userid=bob", "password=*"}},
      {{"set", "auth", "mutual_password=x y", "Mutual_PassWord=z", "mutual_userid=m"},
       {"set", "auth", "mutual_password=*", "Mutual_PassWord=*", "mutual_userid=m"}},
      {{"password=", "passwords=a", "=password", "password"},
       {"password=*", "passwords=a", "=password", "password"}},
      {{"add_target_attribute iqn.x IncomingUser bob s3cret"},
       {"add_target_attribute iqn.x IncomingUser bob *"}},
      {{"add_target_attribute", "iqn.x", "IncomingUser", "bob", "s3cret", "more"},
       {"add_target_attribute", "iqn.x", "IncomingUser", "bob", "*", "more"}},
      {{"/usr/sbin/blokk", "list"}, {"/usr/sbin/blokk", "list"}},
      // An iSCSI node record's setting: the value after "-v" of a name ending in "password".
      {{"-o", "update", "-n", "node.session.auth.password", "-v", "s3cret"},
       {"-o", "update", "-n", "node.session.auth.password", "-v", "*"}},
      {{"--name", "node.session.auth.password_in", "--value", "s3cret"},
       {"--name", "node.session.auth.password_in", "--value", "*"}},
      {{"-n", "node.session.auth.username", "-v", "bob", "-v", "x"},
       {"-n", "node.session.auth.username", "-v", "bob", "-v", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want);
  // Blanks are copied one by one, so the double space and the tab come through unchanged.
  EXPECT_EQ(MaskSecretsText("set  auth password=abc\tuserid=u"), "set  auth password=*\tuserid=u");
}

}  // namespace
}  // namespace base
