/*
 * Builds a test cluster out of child processes and judges its state from outside. Start runs Init,
 * which brings up the metadata service, then the node boxes with their clients and monitors, and
 * last the managers. Two checks work on the running cluster: Observe feeds applied changes to
 * history_ and checker_ for CheckInvariants, while Apart compares the stored records with kernels
 * and mounts at one moment, and Settled repeats that until nothing differs. Teardown takes effect
 * once, whether a test, a failed Start or the destructor calls it first.
 */
#include "test/e2e/cluster.h"

#include <glob.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/sprintf.h"
#include "pkg/core/volume.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"
#include "test/e2e/cleared_paths.h"

namespace e2e {

using nlohmann::json;
using standin::nodebox::Node;

namespace {

// Each wait takes its own deadline from this, so a start with several monitors and a manager may
// last longer than 60 seconds in total.
constexpr auto kReadyBound = std::chrono::seconds(60);

// The position is the access state's code: "standby" at index 2 is compared with a stored 2.
// Reordering the texts would make KernelState report wrong states.
const char* const kStateTexts[] = {"active", "nonoptimized", "standby", "unavailable"};

// The access state a kernel shows, as its code; -1 when it shows none.
int KernelState(const std::string& subsystem, const Node& node, const std::string& volume,
                const std::string& tpg) {
  if (subsystem == "TCM") {
    // The number behind iblock_ is not known here, so a pattern finds the volume's directory and
    // the first match is read. The zeroed glob_t lets globfree run also when glob found nothing.
    glob_t g{};
    std::string pattern =
        node.dir() + "/configfs/core/iblock_*/" + volume + "/alua/" + tpg + "/alua_access_state";
    int state = -1;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
      auto text = base::ReadFile(g.gl_pathv[0]);
      if (!text.err) state = atoi(text.value.c_str());
    }
    globfree(&g);
    return state;
  }
  auto text = base::ReadFile(node.dir() + "/scst-mount/device_groups/" + volume +
                             "/target_groups/" + tpg + "/state");
  if (text.err) return -1;
  // Compares the first line alone, since the file may hold more after the state. Without a
  // newline, find gives npos and the whole text is kept.
  std::string first = text.value.substr(0, text.value.find('\n'));
  for (int i = 0; i < 4; i++) {
    if (first == kStateTexts[i]) return i;
  }
  if (first == "offline") return core::Offline;
  if (first == "transitioning") return core::Transitioning;
  return -1;
}

// Counts the CPU time of the calling thread, so time spent asleep or waiting for an answer is left
// out. Two readings can be subtracted only when the same thread took both.
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Asks for execute permission, so a file that exists but cannot be run counts as not built.
bool Built(const std::string& build_path) {
  return access((std::string(ORV_E2E_BUILD_DIR) + "/" + build_path).c_str(), X_OK) == 0;
}

std::string HeartbeatKey(const std::string& node_id) {
  return base::Sprintf("/ha/orvane-target-monitor/%s/0/heartbeat", node_id);
}

std::string HAKeyLine(const std::string& node_id, int ttl_seconds) {
  return base::Sprintf("%s %d # orvane-target node HA key\n", HeartbeatKey(node_id), ttl_seconds);
}

std::string NodeSettings(const ClusterOptions& options, int index) {
  json settings{{"ClusterName", kCluster},
                {"VolumesRoot", kVolumesRoot},
                {"Subsystem", options.subsystem},
                {"HANodeAliveTimeout", 2},
                {"HANodeDownGracePeriod", 1},
                {"HANodeUpGracePeriod", 3},
                {"MonitorGracePeriod", 0},
                {"RedirectPortal", base::Sprintf("127.0.0.%d:3260", 10 + index)},
                {"DwexLogLevel", 3},
                {"ChapSealingKey", kTestSealingKey}};
  // Applied last so that a test's own settings win over the defaults above. The update replaces
  // whole top-level values; it does not merge nested objects.
  settings.update(options.settings);
  return settings.dump(2);
}

// Construction and start are separate because Init can fail and a constructor could not return the
// error. After a failure the run directory is kept for its logs, and the destructor's own
// Teardown(false) then finds the work done and does not remove it.
base::Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterOptions options) {
  std::unique_ptr<Cluster> c(new Cluster(std::move(options)));
  if (auto err = c->Init()) {
    base::IgnoreError(c->Teardown(true));  // the start failure is the error to report
    return {nullptr, err};
  }
  return {std::move(c), nullptr};
}

// A destructor has no way to return an error, so it is printed. Tests that care about the result
// call Teardown themselves first.
Cluster::~Cluster() {
  if (auto err = Teardown(false)) std::cerr << "e2e: teardown: " << base::ErrText(err) << "\n";
}

// The order is fixed by what each stage needs: nodes are given the metadata service's addresses,
// clients and monitors run inside a node's box, and managers start once the boxes exist. An error
// returns at once and leaves the processes already started to Start, which tears them down.
base::Error Cluster::Init() {
  auto run = standin::nodebox::Run::Create({.base_dir = opts_.base_dir, .cluster = kCluster});
  if (run.err) return run.err;
  run_ = std::move(run.value);
  const std::string mds = run_->Program("standin/mds/standin-mds");
  if (mds.empty()) return base::NewError("standin-mds is not built");
  std::string ids;
  // Joins the ids with commas in node order, so that instance i is given the host id of node i.
  for (int i = 1; i <= opts_.nodes; i++) {
    ids += (i > 1 ? "," : "") + standin::nodebox::NodeId(i);
  }
  mds_socket_ = run_->dir() + "/mds.sock";
  auto ready =
      run_->StartDaemon("mds",
                        {mds, "--cluster", kCluster, "--instances", std::to_string(opts_.nodes),
                         "--host-ids", ids, "--control", mds_socket_},
                        "ready");
  if (ready.err) return ready.err;
  // "ready cluster=c1 control=... mds=1@127.0.0.1:P,2@127.0.0.1:Q"
  auto at = ready.value.find("mds=");
  if (at == std::string::npos) return base::Errorf("metadata service: %q", ready.value);
  std::istringstream parts(ready.value.substr(at + 4));
  for (std::string p; std::getline(parts, p, ',');) {
    mds_.push_back(p.substr(p.find('@') + 1));
  }
  if (auto err = standin::nodebox::MakeDirs(run_->ClusterMount() + "/" + kVolumesRoot)) {
    return err;
  }
  // A missing file-system client is tolerated and the boxes run without it, whereas a missing
  // metadata service, or a monitor or manager that was asked for, fails the start.
  const bool have_fsclient = !run_->Program("standin/clusterfs/standin-fsclient").empty();
  for (int i = 1; i <= opts_.nodes; i++) {
    auto node = run_->AddNode({.index = i,
                               .mds = mds_,
                               .iscsi_config = NodeSettings(opts_, i),
                               .emulator = opts_.emulator && opts_.subsystem != "TCM",
                               .emulator_args = opts_.emulator_args});
    if (node.err) return node.err;
    Node& n = *node.value;
    // These are plain pointers to nodes that run_ made, so they must not be used once run_ is
    // gone; Teardown clears them first.
    nodes_.push_back(&n);
    // The monitor writes its own line; without one the fixture keeps the node's heartbeat.
    if (!opts_.monitors) {
      // Written before the file-system client is spawned, so the line is already in place when the
      // client starts. The 2 seconds equal the default HANodeAliveTimeout in NodeSettings.
      if (auto err =
              standin::nodebox::WriteFile(n.dir() + "/orvane.info/ha_keys", HAKeyLine(n.id(), 2))) {
        return err;
      }
    }
    if (opts_.fsclient && have_fsclient) {
      auto pid =
          n.Spawn("fsclient", {"standin-fsclient", "--cluster", kCluster}, {.restart = true});
      if (pid.err) return pid.err;
    }
    if (opts_.monitors) {
      if (auto err = StartMonitor(i)) return err;
    }
  }
  // Manager i runs in node i's box, so there are at most as many managers as nodes: asking for 2
  // on a single node starts 1. The log readers below use the same limit.
  for (int i = 1; i <= opts_.managers && i <= opts_.nodes; i++) {
    if (run_->Program("cmd/orvane-target-manager/orvane-target-manager").empty()) {
      return base::NewError("orvane-target-manager is not built");
    }
    auto pid = node(i).Spawn("manager", {"orvane-target-manager"}, {.restart = true});
    if (pid.err) return pid.err;
  }
  return WaitReady();
}

// Ready means two things at once: the monitor's port file exists and its liveness record can be
// read from the metadata service. The old port file is removed before the spawn, or one left by a
// killed monitor would pass for the new one's.
base::Error Cluster::StartMonitor(int i) {
  if (run_->Program("cmd/orvane-target-monitor/orvane-target-monitor").empty()) {
    return base::NewError("orvane-target-monitor is not built");
  }
  Node& n = node(i);
  const std::string port_file = n.HostPath("/run/orvane-target/.monitor_port");
  // Removed inside the box: a change made to an overlay's upper layer from outside leaves stale
  // handles in the box, and the monitor's rename of its new port file over it fails.
  auto removed = n.Exec({"rm", "-f", "/run/orvane-target/.monitor_port"});
  if (removed.err) return removed.err;
  auto pid = n.Spawn("monitor", {"orvane-target-monitor"}, {.restart = true});
  if (pid.err) return pid.err;
  const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
  for (;;) {
    bool port = access(port_file.c_str(), F_OK) == 0;
    auto ttl = Mds({{"cmd", "get"}, {"key", "/tcm/nodes/ttl/" + n.id()}});
    // Tested before the deadline, so a monitor that became ready during the last sleep still
    // counts.
    if (port && !ttl.err) return nullptr;
    // A pid of 0 means that no monitor process is there, and the wait ends with an error instead
    // of using up the whole bound.
    if (n.Pid("monitor") == 0 || std::chrono::steady_clock::now() > deadline) {
      return base::Errorf("monitor of %s not ready (port file %t, liveness record %t); see %s",
                          n.name(), port, !ttl.err, n.dir() + "/logs/monitor.err");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGKILL leaves the monitor no chance to clean up after itself, which is what a crash test needs.
// Waiting for its end means that StartMonitor can follow directly.
base::Error Cluster::CrashMonitor(int i) {
  Node& n = node(i);
  if (auto err = n.KillProcess("monitor", SIGKILL)) return err;
  return n.Wait("monitor").err;
}

// Waits for the single record under the reserved manager id, so with two managers it returns as
// soon as that record exists, without waiting for both. Any error from the request counts as "not
// there yet", and a lasting one therefore shows up as a timeout.
base::Error Cluster::WaitReady() {
  if (opts_.managers == 0) return nullptr;
  const std::string key = std::string("/tcm/nodes/info/") + kManagerId;
  const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
  while (Mds({{"cmd", "get"}, {"key", key}}).err) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Errorf("no manager record %s; see %s", key, node(1).dir() + "/logs/manager.err");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

base::Result<json> Cluster::Mds(const json& request) {
  return standin::nodebox::ControlCall(mds_socket_, request);
}

// Entries in a state other than "live" are dropped, so a key missing from the result may still be
// known to the service. Absent fields read as empty strings.
base::Result<std::map<std::string, std::string>> Cluster::Dump(const std::string& prefix) {
  auto answer = Mds({{"cmd", "dump"}, {"prefix", prefix}});
  if (answer.err) return {{}, answer.err};
  std::map<std::string, std::string> out;
  for (const auto& e : answer.value.value("entries", json::array())) {
    if (e.value("state", "") == "live") out[e.value("key", "")] = e.value("value", "");
  }
  return {out, nullptr};
}

// seen_ is the cursor: it moves to the highest generation received, and the next call asks from
// there. After a failed fetch nothing has changed, so the next call asks for the same changes
// again.
base::Error Cluster::Observe() {
  auto changes = FetchHistory(mds_socket_, "/", seen_);
  if (changes.err) return changes.err;
  for (const auto& c : changes.value) {
    if (c.generation > seen_) seen_ = c.generation;
    // Counts the capacity of the strings, not their length, because this is a measure of memory
    // held.
    history_bytes_ += sizeof(Change) + c.key.capacity() + c.value.capacity();
    history_.push_back(c);
  }
  // The checker gets just the new changes and keeps what it needs from earlier ones; passing
  // history_ here would feed it the same change again.
  checker_.Add(changes.value);
  return nullptr;
}

base::Result<std::vector<Revoke>> Cluster::Revocations() const {
  return ReadRevocationLog(run_->SharedDir() + "/revoke.log");
}

std::vector<std::string> Cluster::ManagerLog(int i) const {
  const std::string log = "/var/log/orvane/orvane-target-manager.log";
  // HostPath turns the path inside the box into one the harness can open. A node number outside
  // the cluster makes at() throw instead of returning an empty log.
  auto [content, err] = base::ReadFile(nodes_.at(static_cast<size_t>(i - 1))->HostPath(log));
  if (err) return {};  // never started here
  std::vector<std::string> out;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) out.push_back(std::move(line));
  return out;
}

// The result is grouped by node, so lines of two managers are not in order of time.
std::vector<std::string> Cluster::ManagerLogLines(const std::string& text) const {
  std::vector<std::string> out;
  for (int i = 1; i <= std::min(opts_.managers, size()); i++) {
    for (std::string& line : ManagerLog(i)) {
      if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    }
  }
  return out;
}

std::vector<std::string> Cluster::ClearedPaths() const {
  std::vector<std::string> out;
  // Each manager's log by itself: what a clear was for is in the lines of its own task.
  for (int i = 1; i <= std::min(opts_.managers, size()); i++) {
    for (const ClearedPath& p : LostPaths(ManagerLog(i))) {
      std::string text = std::string(ClearReasonName(p.reason)) + ": " + p.line;
      // An empty volume must be skipped: an empty text is found in every line, and the error lines
      // of all volumes would be attached.
      if (!p.volume.empty()) {
        // Searches the logs of all managers, not just manager i's, since another one may have
        // logged the error about this volume.
        for (const std::string& e : ManagerLogLines(p.volume)) {
          if (e.find("level=error") != std::string::npos) text += "\n  " + e;
        }
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

// Changes are read before the revocation log on purpose. In the other order, a revoke and its
// change could both happen between the two reads, and the change would look as if it had no
// revoke.
base::Error Cluster::CheckInvariants() {
  const int64_t cpu_at = ThreadCpuNs();
  if (auto err = Observe()) return err;
  auto revokes = Revocations();
  if (revokes.err) return revokes.err;
  auto violations = checker_.Check(revokes.value);
  // Reached only when both reads succeeded, so the cost leaves out attempts that failed before the
  // check.
  check_cpu_ns_ += ThreadCpuNs() - cpu_at;
  if (violations.empty()) return nullptr;
  return base::NewError("invariants broken:\n" + ToString(violations));
}

CheckCost Cluster::CheckCost() const {
  return {check_cpu_ns_, checker_.Footprint(), history_.size(), history_bytes_};
}

std::string Cluster::Real(const std::string& volume_id) const {
  return run_->ClusterMount() + "/" + kVolumesRoot + "/" + volume_id + "/blokk";
}

// Works from one dump of the store in three steps: collect the live members of each group, work
// out what each member should show, then compare node by node in parallel. Differences come back
// as text, and a failed dump is one such entry, so Settled simply tries again.
std::vector<std::string> Cluster::Apart() {
  auto store = Dump("/tcm/");
  if (store.err) return {"metadata service: " + base::ErrText(store.err)};
  // Nodes that are down are missing here, and that is what excuses their records, kernels and
  // mounts from the comparison.
  std::map<std::string, Node*> live;
  for (Node* n : nodes_) {
    if (n->up()) live[n->id()] = n;
  }
  struct Member {
    Node* node;
    int64_t ind;
  };
  std::map<std::string, std::vector<Member>> groups;  // group id -> live members
  std::vector<std::string> out;
  for (const auto& [key, value] : store.value) {
    // "/tcm/tg/<group>/nodes/<node>"
    const std::string prefix = "/tcm/tg/";
    // For "/tcm/tg/g1/nodes/x" the prefix is 8 long and the slash is found at 10, so the group is
    // "g1" and the id starts at 17. A key shorter than the prefix gives npos and is skipped.
    auto slash = key.find("/nodes/", prefix.size());
    if (key.rfind(prefix, 0) != 0 || slash == std::string::npos) continue;
    std::string group = key.substr(prefix.size(), slash - prefix.size());
    std::string id = key.substr(slash + 7);
    auto it = live.find(id);
    if (it == live.end() || id.find('/') != std::string::npos) continue;
    // The false turns parse exceptions off: broken text gives a discarded value, which is not an
    // object and is reported below.
    json rec = json::parse(value, nullptr, false);
    if (!rec.is_object()) {
      out.push_back(key + ": not a record");
      continue;
    }
    // The member is added whatever its NodeState, so a node still syncing has its kernel and
    // mounts checked too. A record without Ind gets -1, which matches no port group, and such a
    // node is expected to mount the stub.
    groups[group].push_back({it->second, rec.value("Ind", int64_t{-1})});
    std::string state = rec.value("NodeState", "");
    if (state != "synced") {
      out.push_back(base::Sprintf("%s in group %s: %q", it->second->name(), group, state));
    }
  }
  // What each live member must show, checked node by node at once: every kernel read goes
  // through the node's emulator, and at a thousand volumes one node after another takes long.
  struct Want {
    std::string volume, tpg;
    int state;
  };
  // One per node, with its own list of findings, so the threads need no lock.
  struct Work {
    std::vector<Want> states;
    std::vector<std::pair<std::string, bool>> images;  // (volume, the real image)
    std::vector<std::string> out;
  };
  std::map<Node*, Work> work;
  for (const auto& [key, value] : store.value) {
    if (key.rfind(core::VolumesPrefix, 0) != 0) continue;
    core::Volume vol;
    if (auto err = vol.FromData(value, 0)) {
      out.push_back(key + ": " + base::ErrText(err));
      continue;
    }
    // A volume in no target group is not attached, so there is nothing to expect of a kernel or
    // mount.
    if (vol.TargetGroup.empty()) continue;
    // Stays empty when no port group is active/optimized; then no member is expected to mount the
    // real image.
    std::string ao;
    for (const auto& [name, tpg] : vol.TPGS) {
      if (tpg.AccessState == core::ActiveOptimized) ao = name;
    }
    for (const Member& m : groups[vol.TargetGroup]) {
      Work& w = work[m.node];
      // Every member must show the states of all port groups of the volume, not just of its own.
      for (const auto& [name, tpg] : vol.TPGS) {
        w.states.push_back({vol.VolumeID, name, static_cast<int>(tpg.AccessState)});
      }
      // The member whose index names the active/optimized port group needs the real image: Ind 0
      // goes with orvane_tpg_0.
      const bool real = m.ind >= 0 && ao == core::TPGName(static_cast<uint64_t>(m.ind));
      w.images.push_back({vol.VolumeID, real});
    }
  }
  std::vector<std::thread> threads;
  for (auto& [node, w] : work) {
    threads.emplace_back([this, node, &w] {
      for (const Want& want : w.states) {
        const int shown = KernelState(opts_.subsystem, *node, want.volume, want.tpg);
        if (shown != want.state) {
          w.out.push_back(base::Sprintf("%s: volume %s port group %s: kernel shows %d, stored %d",
                                        node->name(), want.volume, want.tpg, shown, want.state));
        }
      }
      // Read once a node: a node's mounts are as many as the volumes.
      std::set<std::string> mounted;
      const auto mounts = node->BlokkMounts();
      // After a failed read the set is empty, so each volume of the node is reported as not
      // mounted as well.
      if (mounts.err) w.out.push_back(node->name() + ": " + base::ErrText(mounts.err));
      for (const auto& mount : mounts.value) mounted.insert(mount.image);
      for (const auto& [volume, real] : w.images) {
        const std::string want =
            real ? Real(volume) : "/var/lib/orvane-target/stubs/" + volume + "/blokk";
        if (!mounted.count(want)) {
          w.out.push_back(base::Sprintf("%s: volume %s: %s not mounted", node->name(), volume,
                                        real ? "the real image" : "the stub"));
        }
      }
    });
  }
  // The findings may be read only after the join, since until then the threads still write to
  // them.
  for (auto& t : threads) t.join();
  // Goes through nodes_ because work is ordered by pointer; this way the report lists the nodes in
  // their own order.
  for (Node* n : nodes_) {
    if (auto it = work.find(n); it != work.end()) {
      out.insert(out.end(), it->second.out.begin(), it->second.out.end());
    }
  }
  return out;
}

// Looks at least once, even with a bound of zero, and checks the deadline only after a look. A
// slow look can therefore run past the bound, and one that finds nothing apart still succeeds.
base::Error Cluster::Settled(std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto apart = Apart();
    if (apart.empty()) return nullptr;
    if (std::chrono::steady_clock::now() > deadline) {
      std::string text;
      for (const auto& a : apart) text += "\n  " + a;
      return base::NewError("not settled:" + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Error Cluster::Teardown(bool keep) {
  if (torn_down_) return nullptr;
  // Set before the work, so a teardown that fails is not tried again by the destructor.
  torn_down_ = true;
  nodes_.clear();
  // There is no run when Init failed to create one, and so nothing to kill or remove.
  if (!run_) return nullptr;
  auto err = run_->Teardown(keep);
  run_.reset();
  return err;
}

}  // namespace e2e
