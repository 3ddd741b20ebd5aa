// The monitor's REST handlers: the manager's push of a volume's new port-group states, the
// tool's set-target-port-group request and refresh, the manager's invalidation of a volume's
// reservation cache, and the report of the manager's ping.
//
// Every volume request holds the volume's lock of the state from the lookup to the answer;
// requests for different volumes run in parallel. No request waits for another: a volume whose
// lock is held (by a switch of its watcher or another request), or a state that a group apply
// holds, is answered Busy (23) at once, and the caller asks again; so is the manager's push of a
// volume whose attach this node has not seen yet, for a grace. The set-target-port-group
// request and the refresh are served only to this host (the node's own tool); the push, the
// ping and the invalidation only to the address the store publishes for the active manager
// (Busy from any other: a new manager's record may not have arrived yet). The server checks
// every one's proof of cluster membership before (rest::Server::RequireAuth).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "pkg/core/engine.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/rest/client.h"
#include "pkg/rest/refusal_log.h"
#include "pkg/rest/server.h"
#include "pkg/state/state.h"
#include "pkg/volmgr/volmgr.h"

namespace monitor {

// A ping whose round trip took longer leaves the kernel target's watchdog alone.
inline constexpr std::chrono::seconds kMaxPingRoundTrip{1};

// Whether the request's peer is this host: a loopback address, or the very address the
// connection arrived on (the tool reaching a monitor bound to one address through it).
bool FromThisHost(const rest::Request& r);

struct HandlersOptions {
  std::string node_id;  // 16 lower-case hexadecimal digits
  // Budget of a refresh's read, and the request limit of the manager client.
  std::chrono::milliseconds get_timeout{3000};
  // Revokes an image before this node's path becomes active/optimized; the state's volume
  // manager when null. Not owned.
  const volmgr::VolumeRevoker* revoker = nullptr;
  // Options of the manager client (tests: clock, log).
  rest::ClientOptions client;
  // Times the grace of a pushed volume whose attach this node has not seen, on its steady time
  // (a wall clock set back or forward changes no grace); the system clock when null. Not owned.
  base::Clock* clock = nullptr;
};

// How long a push for a volume this node does not know yet is answered Busy rather than NotExist,
// from the first push of that attach: the manager may see an attach in the store before this
// node's watch does, and a path cleared then would only be chosen again.
inline constexpr std::chrono::seconds kUnseenAttachGrace{10};
// An attach not pushed for this long is forgotten: its next push starts a grace of its own.
inline constexpr std::chrono::seconds kUnseenAttachForgotten = 6 * kUnseenAttachGrace;

class Handlers : public rest::MonitorListener {
 public:
  // st and eng outlive the handlers.
  Handlers(state::State& st, core::Engine& eng, HandlersOptions options);

  void GetVolume(rest::ResponseWriter& w, rest::Request& r) override;
  void Ping(std::chrono::nanoseconds d) override;
  base::Error ResetWatchdog(std::chrono::nanoseconds d) override;
  base::Error PingAllowed(const rest::Request& r) override;
  void PrInvalidateCache(rest::ResponseWriter& w, rest::Request& r) override;
  void STPG(rest::ResponseWriter& w, rest::Request& r) override;
  void UpdateVolume(rest::ResponseWriter& w, rest::Request& r) override;

 private:
  // The manager client for addr, made anew when the manager's address changed. A request keeps
  // its own reference, so a replacement never frees a client in use.
  std::shared_ptr<rest::Client> ManagerClient(const std::string& addr);
  // The volume's port-group states from their source: the store for an explicitly managed
  // group, the manager otherwise.
  base::Result<core::Volume> FetchVolume(const std::string& id, core::AluaMode mode);
  // Null for a request from the active manager's published address, Busy otherwise.
  base::Error FromManager(const rest::Request& r);
  // Answers a request FromManager refused. A manager that is not the published one yet pushes
  // every volume again and again: a few lines a second, and a count of the rest.
  void RefuseNotFromManager(rest::ResponseWriter& w, const rest::Request& r,
                            const base::Error& err);
  // Null unless the push is ahead of the volume's epoch here and the store does not hold that
  // epoch: the manager commits before it pushes, so such a push is not the manager's, and its
  // epoch must not become the one applied. Busy while the store cannot be read or the state is
  // held by an apply.
  base::Error CheckPushedEpoch(const core::Volume& vol);
  // Steps of STPG after the lock.
  // `unknown` is set when the request names a volume or port group the store does not hold.
  base::Error SetTPGState(const core::STPG& req, bool* unknown);
  // After a promotion owed to this node's watcher (the switch answered `busy`) lost its write
  // (`lost`) to a record that kept the reset: the promotion once more on that record.
  base::Error PromoteAgain(const core::STPG& req, const base::Error& lost, const base::Error& busy);
  // The pushed volume's lock, as TryLockVolume's; Busy instead of NotExist for a volume this
  // node has not seen attached, within kUnseenAttachGrace of the first push of that attach,
  // unless its group fails or is disabled here. Reads the store for such a push only.
  base::Result<std::shared_ptr<state::AttachedVolume>> LockPushed(const core::Volume& vol);
  // Which attach of the pushed volume to this node the store holds: the generation of this
  // node's LUN of it in the pushed record's group (the attach writes it; the manager's state
  // writes leave it). None when the store attaches it to this node in no LUN; 0 when the store
  // cannot be read.
  std::optional<uint64_t> StoredAttach(const core::Volume& vol);

  state::State& st_;
  const HandlersOptions options_;
  const volmgr::VolumeRevoker& revoker_;
  const core::KVIO kvio_;

  base::Mutex client_mu_;
  std::shared_ptr<rest::Client> client_ ORV_GUARDED_BY(client_mu_);
  core::Engine& eng_;
  base::Clock& clock_;
  // The pushes of each volume that was not known here, while it is not.
  struct Unseen {
    uint64_t attach = 0;                          // StoredAttach
    std::chrono::steady_clock::time_point first;  // of this attach
    std::chrono::steady_clock::time_point last;
  };
  base::Mutex unseen_mu_;
  std::map<std::string, Unseen> unseen_ ORV_GUARDED_BY(unseen_mu_);
  rest::RefusalLog refusals_{core::Log(), clock_};
};

}  // namespace monitor
