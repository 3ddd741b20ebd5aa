// The server's open connections and the connection bound: which connections are idle, which
// are served, the unknown peers' newcomers that wait accepted at the bound, and what is closed
// to make room for a newcomer (admission.h decides).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "pkg/rest/admission.h"

namespace base {
class Clock;
}  // namespace base

namespace rest {

class ClusterMembers;
class Connection;
class ServingPool;

// Thread-safe. Lock order: this table's lock, then the serving pool's (the shedding of a queued
// request), then the answer room's. Under its lock it only posts to the connections' strands and
// calls `resume_accept`, which posts too.
class ConnectionTable {
 public:
  // `resume_accept` accepts again after a pause at the bound; `header_limit` is how long a
  // newcomer waits accepted.
  ConnectionTable(ServingPool& pool, const ClusterMembers* members, base::Clock& clock,
                  std::chrono::milliseconds header_limit, std::function<void()> resume_accept);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  void SetBound(int max_connections) ORV_EXCLUDES(mu_);
  bool Member(const Connection& c) const;

  enum class Accepting { kGo, kPaused, kClosing };
  // Whether to accept the next connection now: paused while nothing could be shed at the bound
  // even for a member (a connection that stops being served or closes resumes it, and so does
  // Unpause).
  Accepting MayAccept() ORV_EXCLUDES(mu_);
  // Ends a pause; false when none was on.
  bool Unpause() ORV_EXCLUDES(mu_);
  // Out of descriptors: an idle connection to close, accepting paused until it closes; null
  // when there is none.
  std::shared_ptr<Connection> PauseForIdle() ORV_EXCLUDES(mu_);
  bool closing() const ORV_EXCLUDES(mu_);

  enum class Admitted { kStarted, kWaits, kClosing };
  // A new connection: started (a connection shed for it at the bound, or itself closed), or
  // waiting accepted for one to shed (WatchWaiting).
  Admitted Admit(const std::shared_ptr<Connection>& c) ORV_EXCLUDES(mu_);
  // Closes the newcomers that waited past the header limit and starts those there is room for
  // now. False when none waits any more (or the server closes).
  bool LookAtWaiting() ORV_EXCLUDES(mu_);

  void SetIdle(Connection& c, bool idle) ORV_EXCLUDES(mu_);
  void SetBusy(Connection& c, bool busy) ORV_EXCLUDES(mu_);
  // Out of the table; the table's reference, which may be the last, for the caller to let go of
  // (null when it was not in the table).
  std::shared_ptr<Connection> Remove(Connection& c) ORV_EXCLUDES(mu_);

  // Shutdown: no newcomer is admitted any more.
  void Close() ORV_EXCLUDES(mu_);
  std::vector<std::shared_ptr<Connection>> TakeWaiting() ORV_EXCLUDES(mu_);
  std::vector<std::shared_ptr<Connection>> All() ORV_EXCLUDES(mu_);
  // Shutdown began (Shutdown's caller), and serving stopped (on the acceptor's strand).
  void MarkShut() ORV_EXCLUDES(mu_);
  bool shut() const ORV_EXCLUDES(mu_);
  void StoppedServing() ORV_EXCLUDES(mu_);
  // Waits until no request is served or answered and serving stopped; false at `deadline`.
  bool WaitDone(std::chrono::steady_clock::time_point deadline) ORV_EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::list<Connection*>::iterator idle_at, peer_at;
    bool listed_idle = false;
    bool busy = false;
  };
  struct Peer {
    std::list<Connection*> conns;  // oldest first
  };
  struct Waiting {
    std::shared_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;  // on the host's clock
  };
  // What a connection does, as the shedding sees it.
  enum class Activity { kIdle, kStalled, kReading, kWriting, kQueued, kServed };

  void ResumeAccept() ORV_REQUIRES(mu_);
  void Enter(const std::shared_ptr<Connection>& c) ORV_REQUIRES(mu_);
  void Leave(Connection& c) ORV_REQUIRES(mu_);
  void AdmitWaiting() ORV_REQUIRES(mu_);
  Activity ActivityOf(const Entry& e, std::chrono::steady_clock::time_point stalled_since) const;
  std::chrono::steady_clock::time_point StalledSince() const;
  std::map<std::string, admission::PeerLoad> Loads(const Connection* except) ORV_REQUIRES(mu_);
  std::shared_ptr<Connection> Victim(Connection& c) ORV_REQUIRES(mu_);
  std::shared_ptr<Connection> VictimNow(Connection& c) ORV_REQUIRES(mu_);

  ServingPool& pool_;
  const ClusterMembers* const members_;
  base::Clock& clock_;
  const std::chrono::milliseconds header_limit_;
  const std::function<void()> resume_accept_;

  mutable base::Mutex mu_;
  base::CondVar changed_;  // busy_ reached 0, or serving stopped
  std::unordered_map<Connection*, Entry> conns_ ORV_GUARDED_BY(mu_);
  std::list<Connection*> idle_ ORV_GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, Peer> peers_ ORV_GUARDED_BY(mu_);
  int max_connections_ ORV_GUARDED_BY(mu_) = 1;
  bool accept_paused_ ORV_GUARDED_BY(mu_) = false;
  bool closing_ ORV_GUARDED_BY(mu_) = false;
  bool shut_ ORV_GUARDED_BY(mu_) = false;
  bool stopped_serving_ ORV_GUARDED_BY(mu_) = false;
  size_t busy_ ORV_GUARDED_BY(mu_) = 0;  // connections whose request is served or answered
  // Unknown peers' newcomers accepted at the bound with nothing to shed for them, oldest first:
  // not started, and not in conns_.
  std::deque<Waiting> waiting_ ORV_GUARDED_BY(mu_);
};

}  // namespace rest
