#include "pkg/monitor/redirect_auth.h"

#include <algorithm>
#include <utility>

#include "pkg/core/log.h"

namespace monitor {

core::RedirectAuth RedirectAuthOf(const rest::ClusterKeys& keys, base::TimePoint now) {
  const core::RedirectChap current = core::DeriveRedirectChap(keys.current.id, keys.current.secret);
  core::RedirectAuth auth{.Login = current, .Accepted = {current}};
  // The same grace as the REST proofs': a node still on the previous key logs in meanwhile.
  if (keys.previous && now < keys.rotated + rest::kPreviousKeyGrace) {
    auth.Accepted.push_back(core::DeriveRedirectChap(keys.previous->id, keys.previous->secret));
  }
  return auth;
}

RedirectAuthKeeper::RedirectAuthKeeper(rest::KeySource source, Apply apply, base::Clock* clock)
    : source_(std::move(source)),
      apply_(std::move(apply)),
      clock_(clock ? *clock : base::SystemClock()) {}

void RedirectAuthKeeper::Refresh() {
  auto [keys, err] = source_();
  base::MutexLock lock(mu_);
  if (err) {
    core::Log().Errorf("Can't read the cluster key for the redirect targets' CHAP: %v", err);
  } else {
    keys_ = std::move(keys);
  }
  if (!keys_) return;
  core::RedirectAuth auth = RedirectAuthOf(*keys_, clock_.Now());
  if (applied_ == auth) return;
  if (auto aerr = apply_(auth)) {
    core::Log().Errorf("Can't set the redirect targets' CHAP users: %v", aerr);
    return;
  }
  core::Log().Infof("Redirect CHAP users follow cluster key %d (%d taken)", keys_->current.id,
                    auth.Accepted.size());
  applied_ = std::move(auth);
}

std::chrono::nanoseconds RedirectAuthKeeper::Wait() {
  std::chrono::nanoseconds wait = rest::kKeyRefresh;
  base::MutexLock lock(mu_);
  if (keys_ && keys_->previous) {
    const auto left = keys_->rotated + rest::kPreviousKeyGrace - clock_.Now();
    if (left > std::chrono::nanoseconds::zero()) wait = std::min(wait, left);
  }
  return wait;
}

void RedirectAuthKeeper::Start() {
  task_.Start("redirect-auth", [this](const base::Context& ctx) { Run(ctx); });
}

void RedirectAuthKeeper::Run(const base::Context& ctx) {
  while (!clock_.Sleep(ctx, Wait())) Refresh();
}

}  // namespace monitor
