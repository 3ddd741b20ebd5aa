#include "pkg/rest/connection_table.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "base/clock.h"
#include "base/test_hook.h"
#include "pkg/rest/connection.h"
#include "pkg/rest/members.h"
#include "pkg/rest/serving_pool.h"

namespace rest {
namespace {

// Newcomers of unknown peers that wait, accepted, for a connection to shed (the rest are closed).
constexpr size_t kMostWaiting = 16;

void StartOn(const std::shared_ptr<Connection>& c) {
  boost::asio::post(c->executor(), [c] { c->Start(); });
}

}  // namespace

ConnectionTable::ConnectionTable(ServingPool& pool, const ClusterMembers* members,
                                 base::Clock& clock, std::chrono::milliseconds header_limit,
                                 std::function<void()> resume_accept)
    : pool_(pool),
      members_(members),
      clock_(clock),
      header_limit_(header_limit),
      resume_accept_(std::move(resume_accept)) {}

void ConnectionTable::SetBound(int max_connections) {
  base::MutexLock lock(mu_);
  max_connections_ = max_connections;
}

bool ConnectionTable::Member(const Connection& c) const {
  return members_ != nullptr && members_->Snapshot()->contains(c.peer());
}

ConnectionTable::Accepting ConnectionTable::MayAccept() {
  base::MutexLock lock(mu_);
  if (closing_) return Accepting::kClosing;
  // Nothing could be shed even for a member (every connection is in a handler, or a member's
  // answer goes out): the newcomers wait in the listen queue. A connection that stops being
  // served or closes resumes accepting, and so does a writer whose client stops taking its
  // answer or an unknown peer's answer that begins (the caller looks again for those).
  if (static_cast<int>(conns_.size()) >= max_connections_ &&
      admission::NothingToShed(Loads(nullptr))) {
    accept_paused_ = true;
    return Accepting::kPaused;
  }
  return Accepting::kGo;
}

bool ConnectionTable::Unpause() {
  base::MutexLock lock(mu_);
  return std::exchange(accept_paused_, false);
}

std::shared_ptr<Connection> ConnectionTable::PauseForIdle() {
  base::MutexLock lock(mu_);
  if (closing_ || idle_.empty()) return nullptr;
  accept_paused_ = true;
  return conns_[idle_.front()].conn;
}

bool ConnectionTable::closing() const {
  base::MutexLock lock(mu_);
  return closing_;
}

// Accepts again when it paused with every connection busy.
void ConnectionTable::ResumeAccept() {
  if (!accept_paused_ || closing_) return;
  accept_paused_ = false;
  resume_accept_();
}

ConnectionTable::Admitted ConnectionTable::Admit(const std::shared_ptr<Connection>& c) {
  std::shared_ptr<Connection> victim;
  {
    base::MutexLock lock(mu_);
    if (closing_) return Admitted::kClosing;
    // Behind the unknown peers' newcomers that wait already.
    if (!waiting_.empty() && !Member(*c) && waiting_.size() < kMostWaiting) {
      waiting_.push_back({c, clock_.SteadyNow()});
      AdmitWaiting();
      return Admitted::kWaits;
    }
    Enter(c);
    if (static_cast<int>(conns_.size()) > max_connections_) victim = Victim(*c);
    if (victim == c && !Member(*c) && waiting_.size() < kMostWaiting) {
      // Nothing to shed for it now: it waits, as it would unaccepted, while members' newcomers
      // are still accepted.
      Leave(*c);
      waiting_.push_back({c, clock_.SteadyNow()});
      return Admitted::kWaits;
    }
  }
  if (victim != c) StartOn(c);
  if (victim) Connection::CloseOn(std::move(victim));
  return Admitted::kStarted;
}

bool ConnectionTable::LookAtWaiting() {
  std::vector<std::shared_ptr<Connection>> expired;
  bool more;
  {
    base::MutexLock lock(mu_);
    if (closing_) return false;
    const auto since = clock_.SteadyNow() - header_limit_;
    while (!waiting_.empty() && waiting_.front().since <= since) {
      expired.push_back(std::move(waiting_.front().conn));
      waiting_.pop_front();
    }
    AdmitWaiting();
    more = !waiting_.empty();
  }
  for (auto& c : expired) Connection::CloseOn(std::move(c));
  return more;
}

void ConnectionTable::SetIdle(Connection& c, bool idle) {
  base::MutexLock lock(mu_);
  auto it = conns_.find(&c);
  if (it == conns_.end()) return;
  Entry& e = it->second;
  if (e.listed_idle) {
    idle_.erase(e.idle_at);
    e.listed_idle = false;
  }
  if (idle) {
    e.idle_at = idle_.insert(idle_.end(), &c);
    e.listed_idle = true;
    AdmitWaiting();
  }
}

void ConnectionTable::SetBusy(Connection& c, bool busy) {
  base::MutexLock lock(mu_);
  auto it = conns_.find(&c);
  if (it != conns_.end()) it->second.busy = busy;
  busy_ += busy ? 1 : -1;
  if (busy_ == 0) changed_.SignalAll();
  if (!busy) {
    ResumeAccept();
    AdmitWaiting();
  }
}

std::shared_ptr<Connection> ConnectionTable::Remove(Connection& c) {
  base::MutexLock lock(mu_);
  auto it = conns_.find(&c);
  if (it == conns_.end()) return nullptr;
  Entry& e = it->second;
  if (e.listed_idle) idle_.erase(e.idle_at);
  Peer& p = peers_[c.peer()];
  p.conns.erase(e.peer_at);
  if (p.conns.empty()) peers_.erase(c.peer());
  std::shared_ptr<Connection> last = std::move(e.conn);
  conns_.erase(it);
  ResumeAccept();
  AdmitWaiting();
  return last;
}

void ConnectionTable::Close() {
  base::MutexLock lock(mu_);
  closing_ = true;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::TakeWaiting() {
  std::vector<std::shared_ptr<Connection>> all;
  base::MutexLock lock(mu_);
  for (auto& w : waiting_) all.push_back(std::move(w.conn));
  waiting_.clear();
  return all;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::All() {
  std::vector<std::shared_ptr<Connection>> all;
  base::MutexLock lock(mu_);
  for (auto& [raw, e] : conns_) all.push_back(e.conn);
  return all;
}

void ConnectionTable::MarkShut() {
  base::MutexLock lock(mu_);
  shut_ = true;
}

bool ConnectionTable::shut() const {
  base::MutexLock lock(mu_);
  return shut_;
}

void ConnectionTable::StoppedServing() {
  base::MutexLock lock(mu_);
  stopped_serving_ = true;
  changed_.SignalAll();
}

bool ConnectionTable::WaitDone(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  while (busy_ != 0 || !stopped_serving_) {
    if (!changed_.WaitUntil(mu_, deadline) && (busy_ != 0 || !stopped_serving_)) return false;
  }
  return true;
}

// Into the table of connections, and out of it.
void ConnectionTable::Enter(const std::shared_ptr<Connection>& c) {
  Entry& e = conns_[c.get()];
  e.conn = c;
  Peer& p = peers_[c->peer()];
  e.peer_at = p.conns.insert(p.conns.end(), c.get());
}

void ConnectionTable::Leave(Connection& c) {
  auto it = conns_.find(&c);
  if (it == conns_.end()) return;
  Peer& p = peers_[c.peer()];
  p.conns.erase(it->second.peer_at);
  if (p.conns.empty()) peers_.erase(c.peer());
  conns_.erase(it);
}

// Starts the waiting newcomers, in turn, as long as there is room or a connection to shed for
// the next one.
void ConnectionTable::AdmitWaiting() {
  while (!waiting_.empty() && !closing_) {
    std::shared_ptr<Connection> c = waiting_.front().conn;
    Enter(c);
    std::shared_ptr<Connection> victim;
    if (static_cast<int>(conns_.size()) > max_connections_) victim = Victim(*c);
    if (victim == c) {
      Leave(*c);
      return;
    }
    waiting_.pop_front();
    StartOn(c);
    if (victim) Connection::CloseOn(std::move(victim));
  }
}

ConnectionTable::Activity ConnectionTable::ActivityOf(
    const Entry& e, std::chrono::steady_clock::time_point stalled_since) const {
  if (e.listed_idle) return Activity::kIdle;
  if (!e.busy) return Activity::kReading;
  if (e.conn->StalledSince(stalled_since)) return Activity::kStalled;
  if (e.conn->writing()) return Activity::kWriting;
  return e.conn->queued() ? Activity::kQueued : Activity::kServed;
}

std::chrono::steady_clock::time_point ConnectionTable::StalledSince() const {
  return clock_.SteadyNow() - admission::kStallAfter;
}

// The peers' connections by what they do, all but `except`.
std::map<std::string, admission::PeerLoad> ConnectionTable::Loads(const Connection* except) {
  std::map<std::string, admission::PeerLoad> loads;
  const auto stalled_since = StalledSince();
  std::shared_ptr<const ClusterMembers::Addresses> members;
  if (members_ != nullptr) members = members_->Snapshot();
  for (const auto& [raw, e] : conns_) {
    if (raw == except) continue;
    auto [it, fresh] = loads.try_emplace(raw->peer());
    admission::PeerLoad& l = it->second;
    if (fresh) l.member = members != nullptr && members->contains(raw->peer());
    switch (ActivityOf(e, stalled_since)) {
      case Activity::kIdle:
        ++l.idle;
        break;
      case Activity::kStalled:
        ++l.stalled;
        break;
      case Activity::kReading:
        ++l.reading;
        break;
      case Activity::kWriting:
        ++l.writing;
        break;
      case Activity::kQueued:
        ++l.queued;
        break;
      case Activity::kServed:
        ++l.served;
        break;
    }
  }
  return loads;
}

// The connection to close for the newcomer `c` at the connection bound. Counted, chosen and
// claimed while no serving thread takes a queued request: a request counted as queued is still
// there to shed.
std::shared_ptr<Connection> ConnectionTable::Victim(Connection& c) {
  // For a test that lets a serving thread take a queued request as the shedding begins.
  ORV_TEST_HOOK("rest.server.shedding");
  std::shared_ptr<Connection> victim;
  pool_.WithQueueStill([&] {
    mu_.AssertHeld();  // the caller's, held across
    victim = VictimNow(c);
  });
  return victim;
}

std::shared_ptr<Connection> ConnectionTable::VictimNow(Connection& c) {
  auto loads = Loads(&c);
  const admission::Shed shed = admission::ChooseShed(c.peer(), Member(c), loads);
  Activity want = Activity::kIdle;
  switch (shed.kind) {
    case admission::Shed::kNewcomer:
      return conns_[&c].conn;
    case admission::Shed::kIdle:
      want = Activity::kIdle;
      break;
    case admission::Shed::kStalled:
      want = Activity::kStalled;
      break;
    case admission::Shed::kReading:
      want = Activity::kReading;
      break;
    case admission::Shed::kWriting:
      want = Activity::kWriting;
      break;
    case admission::Shed::kQueued:
      want = Activity::kQueued;
      break;
  }
  const auto stalled_since = StalledSince();
  auto p = peers_.find(shed.peer);
  if (p != peers_.end()) {
    Connection* pick = nullptr;
    for (Connection* o : p->second.conns) {  // oldest first
      if (o == &c || ActivityOf(conns_[o], stalled_since) != want) continue;
      if (want == Activity::kQueued && !o->ClaimForShedding()) continue;
      if (want != Activity::kWriting) return conns_[o].conn;
      // The writer whose client keeps up least.
      if (pick == nullptr || o->progress() < pick->progress()) pick = o;
    }
    if (pick != nullptr) return conns_[pick].conn;
  }
  // Only when a connection changed since it was counted (a writer's client stalled or went on,
  // a request came or was answered): the newcomer.
  return conns_[&c].conn;
}

}  // namespace rest
