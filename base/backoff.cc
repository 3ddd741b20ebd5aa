/*
 * Computes randomised, geometrically growing pauses and drives a retry loop with them. Retry
 * builds a fresh Backoff per call, runs op, and hands each value from Next to the clock's Sleep,
 * which also watches ctx. Final wraps an error in a type private to this file, which is how the
 * loop recognises a failure not worth repeating.
 */
#include "base/backoff.h"

#include <algorithm>
#include <cmath>

namespace base {

Backoff::Backoff(BackoffOptions opts, std::optional<uint64_t> seed)
    : opts_(opts),
      nominal_(opts.initial),
      rng_(seed ? *seed : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()) {}

std::chrono::nanoseconds Backoff::Next() {
  const double nominal = static_cast<double>(std::min(nominal_, opts_.max).count());
  const double r = opts_.randomization;
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  // With r = 0.5 and nominal 500 ms, u = 0 gives 250 ms and u = 0.5 gives 500 ms.
  const double pause = nominal * (1.0 - r) + u * (2.0 * r * nominal);
  const double grown = static_cast<double>(nominal_.count()) * opts_.multiplier;
  // Compared as double before the cast, so a huge product cannot overflow int64_t; with the
  // defaults, 45 s * 1.5 is held at 60 s.
  nominal_ = grown >= static_cast<double>(opts_.max.count())
                 ? opts_.max
                 : std::chrono::nanoseconds(static_cast<int64_t>(grown));
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(pause)));
}

namespace {

class FinalError : public ErrorBase {
 public:
  explicit FinalError(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_->Text(); }
  Error Unwrap() const override { return cause_; }
  const Error& cause() const { return cause_; }

 private:
  Error cause_;
};

}  // namespace

Error Final(Error err) {
  if (!err) return nullptr;
  return std::make_shared<FinalError>(std::move(err));
}

bool IsFinal(const Error& err) { return As<FinalError>(err) != nullptr; }

Error Retry(const Context& ctx, const RetryOptions& opts, const std::function<Error()>& op) {
  Clock& clock = opts.clock ? *opts.clock : SystemClock();
  Backoff backoff(opts.backoff, opts.seed);
  const auto start = clock.SteadyNow();
  if (Error err = ctx.Err()) return err;
  while (true) {
    Error err = op();
    if (!err) return nullptr;
    // An outermost FinalError is stripped; if IsFinal finds one otherwise, err is returned with
    // its wrapping.
    if (auto final = std::dynamic_pointer_cast<const FinalError>(err)) return final->cause();
    if (IsFinal(err)) return err;
    if (opts.budget > std::chrono::nanoseconds::zero() && clock.SteadyNow() - start > opts.budget) {
      return err;
    }
    if (clock.Sleep(ctx, backoff.Next())) return err;
  }
}

}  // namespace base
