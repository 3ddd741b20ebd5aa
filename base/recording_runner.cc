/*
 * Answers runs from a scripted list of rules instead of starting programs, and logs what was asked
 * for. On and SetDefault fill the script; Run notes the call and picks a reply under the lock,
 * then turns that reply into a RunResult with the lock released. The logs are copied out under the
 * same lock, so a test can read them while other threads still run.
 */
#include "base/recording_runner.h"

#include <signal.h>

#include <algorithm>

namespace base {

void RecordingRunner::On(Argv argv, FakeReply reply, Match match, int times) {
  MutexLock lock(mu_);
  // A count of zero or less is stored as -1, which keeps 0 free to mean "used up" in Run.
  rules_.push_back({std::move(argv), std::move(reply), match, times > 0 ? times : -1});
}

void RecordingRunner::SetDefault(std::function<FakeReply(const Argv&)> fallback) {
  MutexLock lock(mu_);
  fallback_ = std::move(fallback);
}

RunResult RecordingRunner::Run(const Context& ctx, const Argv& argv, Stdout out) {
  FakeReply reply;
  {
    MutexLock lock(mu_);
    calls_.push_back(argv);
    modes_.push_back(out);
    auto it = std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) {
      if (r.left == 0) return false;
      if (r.match == Match::kExact) return r.argv == argv;
      return r.argv.size() <= argv.size() && std::equal(r.argv.begin(), r.argv.end(), argv.begin());
    });
    if (it != rules_.end()) {
      if (it->left > 0) it->left--;
      reply = it->reply;
    } else if (fallback_) {
      // The fallback is called with mu_ held.
      reply = fallback_(argv);
    } else {
      unmatched_.push_back(argv);
    }
  }
  // From here on reply is a private copy and mu_ is free, so a hanging run does not hold up other
  // threads. The order below decides which failure wins: hang, ended context, failed start, then
  // signal before exit status.
  RunResult res;
  if (reply.hang) {
    if (ctx.Done() != nullptr) ctx.Done()->Wait();
    res.err = SignalError(SIGKILL, ctx.Err());
    return res;
  }
  if (Error err = ctx.Err()) {
    res.err = err;
    return res;
  }
  if (reply.start_err) {
    res.err = reply.start_err;
    return res;
  }
  if (out == Stdout::kCapture) res.out = reply.out;
  res.err_text = reply.err_text;
  if (reply.signal != 0) {
    res.err = SignalError(reply.signal);
  } else if (reply.exit != 0) {
    res.err = ExitStatusError(reply.exit);
  }
  return res;
}

std::vector<Argv> RecordingRunner::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<Argv> RecordingRunner::CallsOf(const std::string& program) const {
  MutexLock lock(mu_);
  std::vector<Argv> out;
  for (const auto& c : calls_) {
    if (!c.empty() && c[0] == program) out.push_back(c);
  }
  return out;
}

std::vector<Argv> RecordingRunner::Unmatched() const {
  MutexLock lock(mu_);
  return unmatched_;
}

std::vector<Stdout> RecordingRunner::StdoutModes() const {
  MutexLock lock(mu_);
  return modes_;
}

void RecordingRunner::ClearCalls() {
  MutexLock lock(mu_);
  calls_.clear();
  modes_.clear();
  unmatched_.clear();
}

}  // namespace base
