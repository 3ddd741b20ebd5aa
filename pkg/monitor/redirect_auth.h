// The CHAP credentials of this node's redirect logins (core/redirect_chap.h), kept in step with the
// cluster's key: the redirect targets take the current key's user and, until kPreviousKeyGrace has
// passed since a rotation, the previous key's; the proxies log in with the previous key's until
// every node has read the rotation (kKeyReadBy after it), then with the current key's. After
// rotations in quick succession the keys replaced before the previous one are taken, and logged
// in with, until every node has read the rotations that replaced them. After a rotation,
// sessions that are open stay.
//
//   RedirectAuthKeeper keeper(rest::StoreKeySource(eng),
//                             [&](core::RedirectAuth a) { return state.SetRedirectAuth(a); });
//   keeper.Refresh();   // before the state's start: its redirect targets need them
//   keeper.Start();     // then every kKeyRefresh, and when the previous key's grace ends
//   keeper.Stop();
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/core/redirect_chap.h"
#include "pkg/rest/auth.h"

namespace monitor {

// A round whose read of the keys or apply failed goes again this soon, not a minute later.
inline constexpr std::chrono::seconds kRetryAfterFailure{2};

core::RedirectAuth RedirectAuthOf(const rest::ClusterKeys& keys, base::TimePoint now);

class RedirectAuthKeeper {
 public:
  // Hands a changed set to its user; a failure has it handed again at the next round.
  using Apply = std::function<base::Error(core::RedirectAuth)>;

  // clock: the system clock when null. Not owned.
  RedirectAuthKeeper(rest::KeySource source, Apply apply, base::Clock* clock = nullptr);
  ~RedirectAuthKeeper() { Stop(); }
  RedirectAuthKeeper(const RedirectAuthKeeper&) = delete;
  RedirectAuthKeeper& operator=(const RedirectAuthKeeper&) = delete;

  // One round now: reads the keys (a failure is logged and the keys read before serve) and
  // applies the credentials when they changed. The caller's task, before Start.
  void Refresh() ORV_EXCLUDES(mu_);
  void Start();
  // Ends the task and waits for it (and for the apply it may be in).
  void Stop() { task_.Stop(); }

 private:
  void Run(const base::Context& ctx);
  // Until the next round: kKeyRefresh (kRetryAfterFailure after a failed round), or when sooner
  // the logins' turn to the current key or the end of the previous key's grace.
  std::chrono::nanoseconds Wait() ORV_EXCLUDES(mu_);

  const rest::KeySource source_;
  const Apply apply_;
  base::Clock& clock_;
  // The caller's before Start, then the task's; the lock keeps the analysis honest.
  base::Mutex mu_;
  std::optional<rest::ClusterKeys> keys_ ORV_GUARDED_BY(mu_);
  std::optional<core::RedirectAuth> applied_ ORV_GUARDED_BY(mu_);
  bool failed_ ORV_GUARDED_BY(mu_) = false;  // the last round's read or apply
  base::Task task_;
};

}  // namespace monitor
