/*
 * Keeps node, volume-path and monitor state in maps and runs the ping loop over them. VolumeAdd
 * and VolumeSet get a node's table from Table and write through PutState, which keeps the
 * active/optimized count and the shared id counts in step. Statuses, graces and monitor entries
 * sit under mu_, which the private helpers ending in Locked expect to be held. PingerStart
 * launches PingerRun, which hands the monitors marked up to one thread each per period. Ping then
 * stores the answer time that IsNodeMonitorUp and NodeMonitorsList compare with their window.
 */
#include "pkg/balancer/registry.h"

#include <array>
#include <thread>

#include "base/process.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "base/time.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/rest/client.h"

namespace balancer {

namespace {

// Shared by the heading and the node rows, so the columns line up. Widths are minimums: 21 holds
// the longest IPv4 address with port (15 + 1 + 5), and 15 holds a time such as "Jan  1 00:00:04".
constexpr char kRowFormat[] = "%-16s %-21s %-15s %-5s - %-9s";
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Registry::Registry(RegistryOptions options)
    : client_timeout_(options.client_timeout),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      display_utc_offset_(options.display_utc_offset) {}

// The pinger task and its detached ping threads use this object, so they must end before the
// members are destroyed.
Registry::~Registry() { PingerStop(); }

std::vector<std::string> Registry::Members(const std::map<std::string, bool>& set) {
  std::vector<std::string> out;
  for (const auto& [id, member] : set) {
    if (member) out.push_back(id);
  }
  return out;
}

void Registry::VolumeNew(const std::string& volume_id) { unassigned_[volume_id] = true; }

// Adds the id to tabled_ together with the new table, so NodesKnown can list it without reading
// nodes_. The reference stays good while other nodes are added, and ends with Reset.
Registry::NodeDescriptor& Registry::Table(const std::string& node_id) {
  auto& desc = nodes_[node_id];
  if (!desc) {
    desc = std::make_shared<NodeDescriptor>();
    base::MutexLock lock(mu_);
    tabled_.insert(node_id);
  }
  return *desc;
}

void Registry::PutState(NodeDescriptor& table, const std::string& volume_id,
                        core::AluaAccessState state, bool only_new) {
  auto at = table.volumes.find(volume_id);
  if (at == table.volumes.end()) {
    // The table's key is a view of the key in ids_, not of the caller's string. Map keys do not
    // move, so the view holds for as long as the count keeps the id there.
    auto id = ids_.try_emplace(volume_id, 0).first;
    id->second++;
    at = table.volumes.emplace(std::string_view(id->first), core::Offline).first;
  } else if (only_new) {
    return;
  }
  // The old state leaves the count before the new one enters it, so setting active/optimized twice
  // takes ao from 1 to 0 and back to 1. A new row starts Offline and has nothing to take out.
  if (at->second == core::ActiveOptimized) table.ao--;
  at->second = state;
  if (state == core::ActiveOptimized) table.ao++;
}

// Undoes one PutState row: the iterator must point at a row of this table, and the last table to
// drop a volume also drops its id.
void Registry::EraseState(NodeDescriptor& table,
                          std::map<std::string_view, core::AluaAccessState>::iterator at) {
  if (at->second == core::ActiveOptimized) table.ao--;
  // Copied because the erase ends the iterator. The text it views belongs to ids_ and lives until
  // the count below reaches 0.
  const std::string_view volume_id = at->first;
  table.volumes.erase(at);
  auto id = ids_.find(volume_id);
  if (--id->second == 0) ids_.erase(id);
}

void Registry::VolumeAdd(const std::string& node_id, const std::string& volume_id) {
  PutState(Table(node_id), volume_id, core::Offline, /*only_new=*/true);
}

void Registry::VolumeSet(const std::string& node_id, const std::string& volume_id,
                         core::AluaAccessState state, bool preferred) {
  // Must be read before Table, which creates the node and would make every node look known. A
  // non-AO first state on a new node therefore leaves the unassigned set alone.
  const bool known = nodes_.contains(node_id);
  NodeDescriptor& table = Table(node_id);
  bool demoted = false;
  if (known) {
    // A volume without a state on a known node reads as active/optimized (the zero state), so a
    // first non-AO state there makes it unassigned.
    auto it = table.volumes.find(volume_id);
    const core::AluaAccessState prev =
        it == table.volumes.end() ? core::ActiveOptimized : it->second;
    if (prev == core::ActiveOptimized && state != core::ActiveOptimized) {
      unassigned_[volume_id] = true;
      demoted = true;
    }
  }
  // For example, a volume active/optimized on one node and set Offline there becomes unassigned.
  // Made active/optimized on a second, non-preferred node, it leaves that set and becomes
  // misassigned, until it is active/optimized on a preferred one.
  if (!demoted && state == core::ActiveOptimized) {
    unassigned_.erase(volume_id);
    if (preferred) {
      misassigned_.erase(volume_id);
    } else {
      misassigned_[volume_id] = true;
    }
  }
  PutState(table, volume_id, state, /*only_new=*/false);
}

// Looks the node up directly rather than through Table, so deleting from an unknown node creates
// nothing. The unassigned and misassigned sets are not touched.
void Registry::VolumeDel(const std::string& node_id, const std::string& volume_id) {
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  auto at = it->second->volumes.find(volume_id);
  if (at != it->second->volumes.end()) EraseState(*it->second, at);
}

std::string Registry::VolumePurge(const std::string& volume_id) {
  VolumesInTransitionReset({volume_id});
  unassigned_.erase(volume_id);
  misassigned_.erase(volume_id);
  std::string ao_node;
  for (auto& [node_id, desc] : nodes_) {
    auto it = desc->volumes.find(volume_id);
    if (it == desc->volumes.end()) continue;
    // If several nodes hold the volume active/optimized, the last one in id order is returned.
    if (it->second == core::ActiveOptimized) ao_node = node_id;
    EraseState(*desc, it);
  }
  return ao_node;
}

std::vector<std::string> Registry::VolumeListAO(const std::string& node_id) {
  std::vector<std::string> out;
  for (const auto& [volume_id, state] : Table(node_id).volumes) {
    if (state == core::ActiveOptimized) out.emplace_back(volume_id);
  }
  return out;
}

// A volume active/optimized on two such nodes is listed twice.
std::vector<std::string> Registry::VolumeListFailed() {
  std::vector<std::string> out;
  for (const auto& [node_id, desc] : nodes_) {
    if (!NodeIsDown(node_id) || NodeInDownGrace(node_id)) continue;
    for (const auto& [volume_id, state] : desc->volumes) {
      if (state == core::ActiveOptimized) out.emplace_back(volume_id);
    }
  }
  return out;
}

std::vector<std::string> Registry::VolumeListUnassigned() {
  base::MutexLock lock(mu_);
  return Members(unassigned_);
}

std::vector<std::string> Registry::VolumeListMisassigned() {
  base::MutexLock lock(mu_);
  return Members(misassigned_);
}

std::vector<std::string> Registry::VolumeListInTransition() {
  base::MutexLock lock(mu_);
  return Members(in_transition_);
}

bool Registry::VolumeInTransition(const std::string& volume_id) {
  base::MutexLock lock(mu_);
  // The second member is true only when the key was inserted, so of several callers marking the
  // same volume just the first gets true.
  return in_transition_.insert_or_assign(volume_id, true).second;
}

void Registry::VolumesInTransitionReset() {
  base::MutexLock lock(mu_);
  in_transition_.clear();
}

void Registry::VolumesInTransitionReset(const std::vector<std::string>& volume_ids) {
  base::MutexLock lock(mu_);
  for (const auto& id : volume_ids) in_transition_.erase(id);
}

// The flag cannot change while fn runs, since the mutex is held throughout. A volume that is not
// in the set is passed as false.
void Registry::VolumeExecLocked(const std::string& volume_id,
                                const std::function<void(const std::string&, bool)>& fn) {
  base::MutexLock lock(mu_);
  auto it = in_transition_.find(volume_id);
  fn(volume_id, it != in_transition_.end() && it->second);
}

std::string Registry::NodeGetLeastLoaded(const std::vector<std::string>& node_ids) {
  std::string chosen;
  int64_t chosen_load = 0;
  for (const auto& node_id : node_ids) {
    const NodeDescriptor& table = Table(node_id);
    // One active/optimized path outweighs many others: 3 volumes with 1 of them active/optimized
    // give 1003, so a node with 900 volumes and none active/optimized is chosen. An unknown node
    // gets an empty table here and counts 0.
    const int64_t load = static_cast<int64_t>(table.volumes.size()) + AOWeight * table.ao;
    if (chosen.empty() || load < chosen_load) {
      chosen = node_id;
      chosen_load = load;
    }
  }
  return chosen;
}

core::NodeStatus Registry::NodeStatusLocked(const std::string& node_id) const {
  auto it = stat_.find(node_id);
  return it == stat_.end() ? core::NodeDown : it->second;
}

bool Registry::NodeInDownGraceLocked(const std::string& node_id) const {
  if (NodeStatusLocked(node_id) != core::NodeDown) return false;
  const base::TimePoint now = clock_.Now();
  // During the activation grace a down node needs no entry of its own; a reported crash takes it
  // out of this rule. Both graces end at their exact end time, as the comparisons are strict.
  if (now < activation_grace_ && !crashed_.contains(node_id)) return true;
  auto it = down_grace_.find(node_id);
  return it != down_grace_.end() && now < it->second;
}

void Registry::NodeSet(const std::string& node_id, core::NodeStatus status,
                       std::chrono::nanoseconds down_grace) {
  base::MutexLock lock(mu_);
  const core::NodeStatus old = NodeStatusLocked(node_id);
  core::Log().Infof("Node(%s) switches %d->%d", node_id, static_cast<int>(old),
                    static_cast<int>(status));
  // Leaves the stable status stored; only the log line above shows the heartbeat.
  if (old == NodeUpStable && status == core::NodeUp) return;
  core::BugOn(old == core::NodeDown && status == NodeUpStable,
              "odd status transition (%s goes Down->Stable?)", node_id);
  stat_[node_id] = status;
  // A repeated down report matches neither branch, so a running grace keeps its end: down at
  // second 10 with 5 s of grace ends at 15, even if down is reported again at 12.
  if (status != core::NodeDown) {
    down_grace_.erase(node_id);
  } else if (old != core::NodeDown) {
    // Only a node seen up gets a grace: one down already (or never seen up) has had its chance,
    // and no crash report may be on its way to end the grace.
    if (down_grace > std::chrono::nanoseconds(0)) {
      down_grace_[node_id] =
          clock_.Now() + std::chrono::duration_cast<base::TimePoint::duration>(down_grace);
    } else {
      down_grace_.erase(node_id);
    }
  }
}

void Registry::NodeCrashed(const std::string& node_id) {
  base::MutexLock lock(mu_);
  down_grace_.erase(node_id);
  // Remembered only while the activation grace runs, as that grace has no per-node entry to erase.
  // Otherwise the erase above is enough.
  if (clock_.Now() < activation_grace_) crashed_.insert(node_id);
}

void Registry::ActivationGraceBegin() {
  base::MutexLock lock(mu_);
  // The largest time point keeps the grace open until ActivationGraceEnd puts a real end in its
  // place.
  activation_grace_ = base::TimePoint::max();
  crashed_.clear();
}

// Leaves crashed_ as it is, so nodes already reported crashed stay without grace for the remaining
// time.
void Registry::ActivationGraceEnd(std::chrono::nanoseconds down_grace) {
  base::MutexLock lock(mu_);
  activation_grace_ =
      clock_.Now() + std::chrono::duration_cast<base::TimePoint::duration>(down_grace);
}

std::vector<std::string> Registry::NodesKnown() {
  base::MutexLock lock(mu_);
  std::set<std::string> out = tabled_;
  for (const auto& [node_id, status] : stat_) out.insert(node_id);
  return {out.begin(), out.end()};
}

bool Registry::NodeInDownGrace(const std::string& node_id) {
  base::MutexLock lock(mu_);
  return NodeInDownGraceLocked(node_id);
}

core::NodeStatus Registry::NodeStatus(const std::string& node_id) {
  base::MutexLock lock(mu_);
  return NodeStatusLocked(node_id);
}

bool Registry::NodeStatusCheck(const std::string& node_id, core::NodeStatus status) {
  // Compares the numeric values: NodeUpStable contains the bits of NodeUp, so a stable node also
  // passes a check for NodeUp.
  return NodeStatus(node_id) >= status;
}

bool Registry::NodeIsDown(const std::string& node_id) {
  return NodeStatus(node_id) == core::NodeDown;
}

std::vector<std::string> Registry::Nodes() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [node_id, status] : stat_) out.push_back(node_id);
  return out;
}

std::shared_ptr<Registry::NodeMonitor> Registry::MonitorEntryLocked(const std::string& node_id) {
  auto& m = monitor_[node_id];
  if (!m) {
    m = std::make_shared<NodeMonitor>();
    // Gives a new entry one full window before its first ping must be answered: with a 16 s
    // window, an entry made at 0 s counts as alive until just before 16 s.
    m->last_ping = clock_.Now();
  }
  return m;
}

void Registry::NodeMonitorAddrSet(const std::string& node_id, const std::string& addr) {
  // Done before mu_ is taken, as members_ has its own lock. The cached client is not touched here;
  // NodeMonitorClientLocked notices the new address at its next call.
  members_.Set(node_id, addr);
  base::MutexLock lock(mu_);
  MonitorEntryLocked(node_id)->addr = addr;
}

std::string Registry::NodeMonitorAddr(const std::string& node_id) {
  base::MutexLock lock(mu_);
  auto it = monitor_.find(node_id);
  return it == monitor_.end() ? "" : it->second->addr;
}

void Registry::SetClientOptions(rest::ClientOptions options) {
  base::MutexLock lock(mu_);
  client_options_ = std::make_unique<rest::ClientOptions>(std::move(options));
}

void Registry::NodeMonitorUp(const std::string& node_id) {
  base::MutexLock lock(mu_);
  MonitorEntryLocked(node_id)->up = true;
}

// Keeps the address and the last ping, so the node can still pass IsNodeMonitorUp until its window
// runs out.
void Registry::NodeMonitorDown(const std::string& node_id) {
  base::MutexLock lock(mu_);
  auto it = monitor_.find(node_id);
  if (it != monitor_.end()) it->second->up = false;
}

std::shared_ptr<rest::Client> Registry::NodeMonitorClientLocked(const std::string& node_id,
                                                                const std::string& user_agent) {
  auto it = monitor_.find(node_id);
  if (it == monitor_.end()) return nullptr;
  NodeMonitor& m = *it->second;
  if (!m.up || m.addr.empty()) {
    m.client.reset();
    return nullptr;
  }
  if (!m.client || m.client->Addr() != m.addr) {
    rest::ClientOptions options = client_options_ ? *client_options_ : rest::ClientOptions{};
    // Set after the copy, so the registry's clock wins over one in the stored options.
    options.clock = &clock_;
    auto client = std::make_shared<rest::Client>(m.addr, user_agent, std::move(options));
    client->Timeout(client_timeout_);
    m.client = std::move(client);
  }
  return m.client;
}

std::shared_ptr<rest::Client> Registry::NodeMonitorClient(const std::string& node_id,
                                                          const std::string& user_agent) {
  base::MutexLock lock(mu_);
  return NodeMonitorClientLocked(node_id, user_agent);
}

// Looks at the time alone, not at the up flag. After a ping at 4 s, a 16 s window holds at 19 s
// and is over at 20 s.
bool Registry::MonitorAliveLocked(const NodeMonitor& m, base::TimePoint now,
                                  std::chrono::nanoseconds d) const {
  return now < m.last_ping + std::chrono::duration_cast<base::TimePoint::duration>(d);
}

bool Registry::IsNodeMonitorUp(const std::string& node_id, std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  auto it = monitor_.find(node_id);
  return it != monitor_.end() && MonitorAliveLocked(*it->second, clock_.Now(), d);
}

std::vector<std::string> Registry::NodeMonitorsList(std::chrono::nanoseconds d) {
  base::MutexLock lock(mu_);
  // Read once, so all entries are judged at the same instant.
  const base::TimePoint now = clock_.Now();
  std::vector<std::string> out;
  for (const auto& [node_id, m] : monitor_) {
    if (MonitorAliveLocked(*m, now, d)) out.push_back(node_id);
  }
  return out;
}

void Registry::PingerStart(std::chrono::nanoseconds period, PingReport report) {
  base::MutexLock lock(pinger_mu_);
  // A pinger asked to stop by PingerRequestStop still counts as running here: it takes a
  // PingerStop before a new start has effect.
  if (pinger_) return;
  // Period and report are stored before the task starts, because the task and its pings read them
  // without a lock.
  period_ = period;
  report_ = std::move(report);
  pinger_ = std::make_unique<base::Task>();
  pinger_->Start("pinger", [this](const base::Context& ctx) { PingerRun(ctx); });
}

// Holds pinger_mu_ to the end, so a concurrent PingerStart waits for the old run to finish. The
// report callback must not call this: it runs inside a ping that wg_ waits for.
void Registry::PingerStop() {
  base::MutexLock lock(pinger_mu_);
  if (!pinger_) return;
  // The task goes first, so that it adds no more pings while wg_ is waited for.
  pinger_->Stop();
  wg_.Wait();
  pinger_.reset();
  ORV_TEST_HOOK("balancer.pinger.stopped");
}

void Registry::PingerRequestStop() {
  base::MutexLock lock(pinger_mu_);
  if (pinger_) pinger_->RequestStop();
}

void Registry::PingerRun(const base::Context& ctx) {
  // Sleeps before the first pass, so no ping is sent until one whole period has gone by.
  while (!clock_.Sleep(ctx, period_)) {
    ORV_TEST_HOOK("balancer.pinger.woke");
    // Shared pointers are copied so that entries outlive their removal from monitor_, and mu_ is
    // free again before the pings, which lock it themselves.
    std::vector<std::pair<std::string, std::shared_ptr<NodeMonitor>>> targets;
    {
      base::MutexLock lock(mu_);
      for (const auto& [node_id, m] : monitor_) {
        if (m->up) targets.emplace_back(node_id, m);
      }
    }
    for (auto& [node_id, entry] : targets) {
      // Counted before the thread exists; counted inside it, PingerStop could see zero while a
      // ping was still starting. The loop does not wait for pings, so a slow one may overlap the
      // next pass.
      wg_.Add(1);
      try {
        std::thread([this, node_id = std::move(node_id), entry = std::move(entry)]() mutable {
          base::RunTaskBody("ping", [&] { Ping(node_id, entry); });
          // Released before Done, because PingerStop may return right after it and the registry
          // may go. The entry can hold the last reference to a client that uses the registry's
          // clock.
          entry.reset();
          wg_.Done();
        }).detach();
      } catch (const std::system_error& e) {
        // No thread will call Done for this ping, and without it PingerStop would wait forever.
        wg_.Done();
        core::Log().Errorf("ping of node(%s) not started: %s", node_id, e.what());
      }
    }
  }
}

void Registry::Ping(const std::string& node_id, const std::shared_ptr<NodeMonitor>& entry) {
  auto client = NodeMonitorClient(node_id, "manager.pinger");
  // The monitor may have gone down or lost its address since the pass collected it; such a ping is
  // dropped without a report.
  if (!client) return;
  auto [when, err] = client->Ping();
  // Runs with no registry mutex held, and before last_ping is stored, so a callback that reads the
  // liveness still sees the previous time.
  if (report_) report_(node_id, err);
  const bool refused = err && core::Err2ExitCode(err) == core::ExitCode::Permission;
  bool changed = false;
  {
    base::MutexLock lock(mu_);
    // Only a refusal or a taken ping says whether the node takes the manager's proof.
    if (refused || !err) {
      // Pings refused, refused and then taken give changed as true, false, true: one warning and
      // one info line. A time-out in between leaves the flag alone and logs nothing.
      changed = entry->ping_refused != refused;
      entry->ping_refused = refused;
    }
    if (!err) entry->last_ping = when;
  }
  // A refused ping leaves the node's watchdog as it was: the node is not counted alive.
  if (changed && refused) {
    core::Log().Warningf("node(%s) refused the manager's ping: %v", node_id, err);
  } else if (changed && !err) {
    core::Log().Infof("node(%s) takes the manager's ping again", node_id);
  }
}

std::vector<std::string> Registry::NodeRowsLocked() {
  std::vector<std::string> rows;
  rows.push_back(base::Sprintf(kRowFormat, "Node", "Monitor", "Last ping", "State", "HA state"));
  for (const auto& [node_id, m] : monitor_) {
    const core::NodeStatus status = NodeStatusLocked(node_id);
    // Leaves out entries with nothing to show: not up, no address and a down node.
    if (!m->up && m->addr.empty() && status == core::NodeDown) continue;
    base::Time t = base::Time::FromTimePoint(m->last_ping);
    // Tests whether an offset is set, not its value, so 0 means UTC and not the local zone.
    t = display_utc_offset_ ? t.WithOffset(*display_utc_offset_) : t.Local();
    const base::Time::Civil c = t.ToCivil();
    const std::string when = base::Sprintf("%s %2d %02d:%02d:%02d", kMonths[c.month - 1], c.day,
                                           c.hour, c.minute, c.second);
    rows.push_back(base::Sprintf(kRowFormat, node_id, m->addr, when, m->up ? "up" : "down",
                                 core::NodeStatus2Str(status)));
  }
  for (const auto& [node_id, status] : stat_) {
    // Nodes with a monitor entry were handled by the first loop, so no node gets two rows.
    if (status == core::NodeDown || monitor_.count(node_id)) continue;
    rows.push_back(
        base::Sprintf(kRowFormat, node_id, "", "-", "down", core::NodeStatus2Str(status)));
  }
  return rows;
}

base::Error Registry::NodesPrint(std::ostream& out) {
  std::vector<std::string> rows;
  {
    // The rows are built under the mutex but written after it is released, so a slow stream does
    // not hold up other tasks.
    base::MutexLock lock(mu_);
    rows = NodeRowsLocked();
  }
  for (const auto& row : rows) {
    out << row << '\n';
    if (!out) return base::NewError("node table: write failed");
  }
  return nullptr;
}

void Registry::NodesLog() {
  std::vector<std::string> rows;
  {
    base::MutexLock lock(mu_);
    rows = NodeRowsLocked();
  }
  // The row is passed as an argument, so a percent sign in it is not read as a format.
  for (const auto& row : rows) core::Log().Debugf("%s", row);
}

void Registry::Reset() {
  base::MutexLock lock(mu_);
  stat_.clear();
  down_grace_.clear();
  // The zero time point lies before now, which means no activation grace.
  activation_grace_ = {};
  crashed_.clear();
  tabled_.clear();
  // Drops the cached clients too; a caller still holding one keeps it alive.
  monitor_.clear();
  in_transition_.clear();
  nodes_.clear();
  ids_.clear();  // after the tables that view them
  unassigned_.clear();
  misassigned_.clear();
}

}  // namespace balancer
