// Retries with exponential back-off, on one schedule for the whole system: first pause 0.5 s,
// each further pause 1.5 times the previous, at most 60 s, each drawn at random within +-50 %
// of its nominal value.
//
//   base::RetryOptions opts;
//   opts.budget = std::chrono::seconds(10);
//   base::Error err = base::Retry(ctx, opts, [&]() -> base::Error {
//     auto [v, e] = GetVolume(id);
//     if (e && IsServerAnswer(e)) return base::Final(e);  // no point in trying again
//     volume = v;
//     return e;
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

struct BackoffOptions {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(500);
  double multiplier = 1.5;
  std::chrono::nanoseconds max = std::chrono::seconds(60);  // cap of the nominal pause
  double randomization = 0.5;  // a pause is drawn in nominal * [1 - r, 1 + r]
};

// The sequence of pauses.
class Backoff {
 public:
  // Without a seed the random source is seeded from the system.
  explicit Backoff(BackoffOptions opts = {}, std::optional<uint64_t> seed = std::nullopt);

  // The next pause, drawn around the current nominal value, which then grows.
  std::chrono::nanoseconds Next();
  // The nominal value of the pause Next draws next.
  std::chrono::nanoseconds Nominal() const { return nominal_; }
  void Reset() { nominal_ = opts_.initial; }

 private:
  BackoffOptions opts_;
  std::chrono::nanoseconds nominal_;
  std::mt19937_64 rng_;
};

struct RetryOptions {
  // Time since the first attempt began after which a failure is returned instead of waiting
  // again; 0 means no limit.
  std::chrono::nanoseconds budget{0};
  BackoffOptions backoff;
  Clock* clock = nullptr;  // SystemClock() when null
  std::optional<uint64_t> seed;
};

// Marks err final: Retry stops at once and returns err itself. Final(nullptr) is null.
Error Final(Error err);
bool IsFinal(const Error& err);

// Runs op until it succeeds (null), fails with a Final error (returns the error inside), or
// fails after the budget has passed (returns that failure). Pauses between attempts end early
// when ctx ends; then the last failure is returned (ctx.Err() if op never ran).
Error Retry(const Context& ctx, const RetryOptions& opts, const std::function<Error()>& op);

}  // namespace base
