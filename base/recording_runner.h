// A Runner for tests: records every argument list exactly and answers from a script.
//
//   base::RecordingRunner runner;
//   runner.On({"/usr/sbin/blokk", "list"}, {.out = "loop0 /vols/v1/blokk\n"});
//   runner.On({"/usr/bin/orvane", "set-attr"}, {.err_text = "orvane: invalid attribute\n",
//                                               .exit = 1}, base::Match::kPrefix, 1);
//   ... run the component ...
//   EXPECT_EQ(runner.Calls(), (std::vector<base::Argv>{...}));
//
// Rules are tried in the order they were added; the first one that matches and has runs left
// answers. A run no rule answers succeeds with empty output and is listed in Unmatched(), so a
// test can insist that every run was expected.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/runner.h"

namespace base {

using Argv = std::vector<std::string>;

struct FakeReply {
  std::string out;       // standard output (given only when the caller captures it)
  std::string err_text;  // standard error
  int exit = 0;          // exit status; ignored when signal is set
  int signal = 0;        // the program "died" of this signal
  Error start_err;       // the program could not be started (takes precedence)
  bool hang = false;     // blocks until the run's context ends, then fails as a killed run
};

enum class Match {
  kExact,   // the whole argument list
  kPrefix,  // the leading arguments
};

class RecordingRunner : public Runner {
 public:
  // times 0: every matching run.
  void On(Argv argv, FakeReply reply, Match match = Match::kExact, int times = 0);
  // Answers runs no rule matched.
  void SetDefault(std::function<FakeReply(const Argv&)> fallback);

  using Runner::Run;
  RunResult Run(const Context& ctx, const Argv& argv, Stdout out = Stdout::kDiscard) override;

  // Every argument list run so far, in order.
  std::vector<Argv> Calls() const;
  // The runs of one program (argv[0]).
  std::vector<Argv> CallsOf(const std::string& program) const;
  // The runs no rule and no default answered.
  std::vector<Argv> Unmatched() const;
  // Whether the caller asked for standard output, per run.
  std::vector<Stdout> StdoutModes() const;
  void ClearCalls();

 private:
  struct Rule {
    Argv argv;
    FakeReply reply;
    Match match;
    int left;  // < 0: unlimited
  };

  mutable Mutex mu_;
  std::vector<Rule> rules_ ORV_GUARDED_BY(mu_);
  std::function<FakeReply(const Argv&)> fallback_ ORV_GUARDED_BY(mu_);
  std::vector<Argv> calls_ ORV_GUARDED_BY(mu_);
  std::vector<Stdout> modes_ ORV_GUARDED_BY(mu_);
  std::vector<Argv> unmatched_ ORV_GUARDED_BY(mu_);
};

}  // namespace base
