#include "pkg/monitor/redirect_auth.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/sprintf.h"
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
  // Until every node has read a rotation, the logins go under the key it replaced, which a node
  // that has read it takes too; after rotations in quick succession, under the oldest key a node
  // may still hold (taken by every node meanwhile, though requests under it are refused).
  if (now < keys.rotated + rest::kKeyReadBy) auth.Login = previous;
  for (const rest::ClusterKeys::Older& o : keys.older) {
    // A proxy whose clock is behind this node's logs in with it that much longer.
    if (now >= o.replaced + rest::kKeyReadBy + rest::kAuthWindow) continue;
    const core::RedirectChap older = core::DeriveRedirectChap(o.key.id, o.key.secret);
    auth.Accepted.push_back(older);
    if (now < o.replaced + rest::kKeyReadBy) auth.Login = older;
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
  // A failed round goes again soon: the other nodes' proxies turn to a new key kKeyReadBy after
  // its rotation, counting on this node to have read it and applied it by then. Only the first
  // failure of a run is an error line: the rounds come every few seconds meanwhile.
  const base::Level level = failed_ ? base::Level::kDebug : base::Level::kError;
  failed_ = err != nullptr;
  if (err) {
    // A read the session's stop canceled (a monitor asked to stop while it starts) is the stop's.
    const bool stop = base::Is(err, base::ErrCanceled) && level == base::Level::kError;
    core::Log().Print(
        stop ? base::Level::kInfo : level,
        base::Sprintf("Can't read the cluster key for the redirect targets' CHAP: %v", err));
  } else {
    keys_ = std::move(keys);
  }
  if (!keys_) return;
  core::RedirectAuth auth = RedirectAuthOf(*keys_, clock_.Now());
  if (applied_ == auth) return;
  if (auto aerr = apply_(auth)) {
    core::Log().Print(level, base::Sprintf("Can't set the redirect targets' CHAP users: %v", aerr));
    failed_ = true;
    return;
  }
  core::Log().Infof("Redirect CHAP users follow cluster key %d (%d taken)", keys_->current.id,
                    auth.Accepted.size());
  applied_ = std::move(auth);
}

std::chrono::nanoseconds RedirectAuthKeeper::Wait() {
  base::MutexLock lock(mu_);
  std::chrono::nanoseconds wait = failed_ ? kRetryAfterFailure : rest::kKeyRefresh;
  if (keys_ && keys_->previous) {
    const base::TimePoint now = clock_.Now();
    // The logins turn to a newer key, then the older keys' users go.
    std::vector<base::TimePoint> turns = {keys_->rotated + rest::kKeyReadBy,
                                          keys_->rotated + rest::kPreviousKeyGrace};
    for (const rest::ClusterKeys::Older& o : keys_->older) {
      turns.push_back(o.replaced + rest::kKeyReadBy);
      turns.push_back(o.replaced + rest::kKeyReadBy + rest::kAuthWindow);
    }
    for (base::TimePoint end : turns) {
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
