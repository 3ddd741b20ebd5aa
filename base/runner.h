// Running outside programs (the disk-image and cluster tools, the LIO shell, iscsiadm, lsscsi).
//
// A program runs from an argument list, never through a command interpreter, so no argument can
// change what runs. Standard error is always captured and handed back beside the run error, which
// names only the exit status or the signal: callers quote the two side by side ("%v %s").
// Standard output is captured or discarded, standard input is /dev/null.
//
//   auto r = runner.Run(ctx, {"/usr/sbin/blokk", "list"}, base::Stdout::kCapture);
//   if (r.err) log.Errorf("Can't list blokk images: %v (%s)", r.err, r.err_text);
//
// The trace line is the caller's (each caller words its own); MaskSecrets gives the argument
// list to trace when it may carry a password.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

enum class Stdout { kDiscard, kCapture };

struct RunResult {
  std::string out;       // standard output, when captured
  std::string err_text;  // standard error, always captured
  // Null when the program ran and exited with status 0; else an ExitError, or the start failure
  // ("fork/exec PATH: cause").
  Error err;
};

// A program that ran and did not exit with status 0: "exit status N", or "signal: NAME" when a
// signal ended it. When the runner killed it because the run's context ended, the context's
// error is its cause (Is(err, ErrCanceled) holds) and the text stays "signal: killed".
class ExitError : public ErrorBase {
 public:
  // exit_status >= 0 for a normal exit; else signal is the ending signal.
  ExitError(int exit_status, int signal, Error cause = nullptr)
      : exit_status_(exit_status), signal_(signal), cause_(std::move(cause)) {}
  std::string Text() const override;
  Error Unwrap() const override { return cause_; }
  // The exit status, or -1 when a signal ended the program.
  int exit_status() const { return exit_status_; }
  int signal() const { return signal_; }

 private:
  int exit_status_;
  int signal_;
  Error cause_;
};

Error ExitStatusError(int status);
Error SignalError(int signal, Error cause = nullptr);

// The exit status of a run error, -1 for a signal or a start failure, 0 for none.
int ExitStatusOf(const Error& err);

// Safe to call from several tasks at once.
class Runner {
 public:
  virtual ~Runner() = default;
  // argv[0] is the program's path. When ctx ends first, the program (its whole process group)
  // is killed with SIGKILL and the run fails.
  virtual RunResult Run(const Context& ctx, const std::vector<std::string>& argv,
                        Stdout out = Stdout::kDiscard) = 0;
  RunResult Run(const std::vector<std::string>& argv, Stdout out = Stdout::kDiscard) {
    return Run(Background(), argv, out);
  }
};

// Runs real programs. Stateless apart from its limits, so one object serves the whole process.
class ProcessRunner : public Runner {
 public:
  // Each captured stream keeps at most this many bytes; the rest is read and dropped, so a
  // chatty program can neither block on a full pipe nor grow a daemon's memory without bound.
  static constexpr size_t kDefaultMaxCapture = 16u << 20;

  explicit ProcessRunner(size_t max_capture = kDefaultMaxCapture) : max_capture_(max_capture) {}
  using Runner::Run;
  RunResult Run(const Context& ctx, const std::vector<std::string>& argv,
                Stdout out = Stdout::kDiscard) override;

 private:
  size_t max_capture_;
};

// The process-wide real runner, the default of every component that runs programs.
Runner& SystemRunner();

// The argument list with every secret replaced by "*", for traces and logs: the value of an
// argument "KEY=value" whose KEY ends in "password" (any case: password=, mutual_password=,
// userpassword=), the secret after "IncomingUser USER" inside an argument (a kernel
// management line), and the value after "-v" of an iSCSI node record's password setting
// ("-n node.session.auth.password -v ...").
std::vector<std::string> MaskSecrets(const std::vector<std::string>& argv);
std::string MaskSecretsText(std::string_view text);

}  // namespace base
