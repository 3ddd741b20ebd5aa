#include "pkg/monitor/redirect_auth.h"

#include <algorithm>
#include <utility>

#include "pkg/core/log.h"

namespace monitor {

core::RedirectAuth RedirectAuthOf(const rest::ClusterKeys& keys, base::TimePoint now) {
  const core::RedirectChap current = core::DeriveRedirectChap(keys.current.id, keys.current.secret);
  core::RedirectAuth auth{.Login = current, .Accepted = {current}};
  if (!keys.previous) return auth;
  const core::RedirectChap previous = core::DeriveRedirectChap(keys.previous->id,
                                                               keys.previous->secret);
  // The same grace as the REST proofs': a node still on the previous key logs in meanwhile.
  if (now < keys.rotated + rest::kPreviousKeyGrace) auth.Accepted.push_back(previous);
  // Every node reads the keys within kKeyRefresh: until then a peer may take only the previous
  // key's user, and every peer takes it for the grace.
  if (now < keys.rotated + rest::kKeyRefresh) auth.Login = previous;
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
    const base::TimePoint now = clock_.Now();
    // The logins turn to the current key, then the previous key's user goes.
    for (auto end :
         {keys_->rotated + rest::kKeyRefresh, keys_->rotated + rest::kPreviousKeyGrace}) {
      const std::chrono::nanoseconds left = end - now;
      if (left > std::chrono::nanoseconds::zero()) wait = std::min(wait, left);
    }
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
