// A soak of the three programs under random, overlapping faults: power losses, kills of the
// monitors and the manager, frozen nodes, network cuts, moves of the store's mastership and
// outages of its master, compactions, slow or failing tools and the kernel's try-again mode,
// with an administrator's requests now and then while a fault is under way. After every round
// the cluster must come back whole: every invariant kept over every stored version, every
// implicit volume active/optimized on its preferred node, the explicit ones where their last
// request put them, no daemon dead, no sanitizer report, no path taken off a node whose heartbeat
// was good. Error lines of the daemons' logs are printed with the round for a reader to judge.
//
// Disabled: it runs as long as it is told to. By hand, as root, on a sanitizer build:
//   ORV_SOAK_SEED=7 ORV_SOAK_SECONDS=1800 ORV_SOAK_VOLUMES=30
//     build/asan/test/e2e/test_e2e_soak_test --gtest_also_run_disabled_tests
//     --gtest_filter=Soak.DISABLED_RandomFaults
// (one command line; the seed defaults to the time, the duration to 600 s, the volumes to 20 (at
// most 1,000, in port groups of up to 256 LUNs), the nodes (ORV_SOAK_NODES) to 3 (3 to 8; the
// managers run on the first two)). The administrator's requests grow with the volumes.
// Each round ends with how long the cluster took to come back whole after its last fault ended,
// against a bound from the settings, how many volumes moved, and what the invariant checks cost.
// Every step goes to standard error with its wall-clock time (the daemons' logs use the same
// clock). The first round that leaves the cluster broken ends the soak; a failed soak keeps its
// run directory (its path is printed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "pkg/core/volume.h"
#include "test/e2e/cleared_paths.h"
#include "test/e2e/cluster.h"
#include "test/e2e/fault_support.h"
#include "test/e2e/seed.h"
#include "test/e2e/suite.h"

namespace e2e::faults {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kManagers = 2;   // nodes 1 and 2
constexpr int kMaxLuns = 256;  // LUNs of a port group at most
const char* const kDaemons[] = {"fsclient", "monitor", "manager"};
const char* const kStateNames[] = {"active", "nonoptimized", "standby", "unavailable"};

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoll(v, nullptr, 10) : fallback;
}

int64_t NowNs() { return base::Time::Now().UnixNano(); }

std::string WallTime(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  strftime(buf, sizeof buf, "%H:%M:%S", &t);
  return base::Sprintf("%s.%03dZ", buf, static_cast<int>(ns / 1'000'000 % 1000));
}

// The step log: wall-clock time (UTC, as the daemons log it), then the round.
int g_round = 0;
void Say(const std::string& text) {
  fprintf(stderr, "[soak %s r%d] %s\n", WallTime(NowNs()).c_str(), g_round, text.c_str());
  fflush(stderr);
}

// Whether the process is alive and not a zombie waiting for its parent.
bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  auto stat = base::ReadFile(base::Sprintf("/proc/%d/stat", pid));
  if (stat.err) return false;
  auto close = stat.value.rfind(')');
  return close != std::string::npos && close + 2 < stat.value.size() &&
         stat.value[close + 2] != 'Z' && stat.value[close + 2] != 'X';
}

std::string DescribeStatus(int st) {
  if (WIFEXITED(st)) return base::Sprintf("exit %d", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return base::Sprintf("signal %d", WTERMSIG(st));
  return base::Sprintf("status %d", st);
}

// A sanitizer's report or a caught undefined behaviour.
bool SanitizerLine(const std::string& text) {
  return text.find("Sanitizer") != std::string::npos ||
         text.find("runtime error") != std::string::npos;
}

// New text of growing files, from where the last call stopped.
class Tail {
 public:
  // Reads from where it stopped: the logs of a large cluster grow long.
  std::string Next(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    size_t& at = seen_[path];
    if (static_cast<size_t>(st.st_size) < at) at = 0;  // started afresh
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) return "";
    std::string out;
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0) {
      char buf[65536];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    }
    fclose(f);
    // Only whole lines: a line still being written is read next time.
    auto end = out.rfind('\n');
    out = end == std::string::npos ? "" : out.substr(0, end + 1);
    at += out.size();
    return out;
  }

 private:
  std::map<std::string, size_t> seen_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A log line's time="..." as realtime nanoseconds; 0 when none.
int64_t LineTime(const std::string& line) {
  auto at = line.find("time=\"");
  if (at == std::string::npos) return 0;
  at += 6;
  auto t = base::Time::ParseRFC3339(std::string_view(line).substr(at, line.find('"', at) - at));
  return t.err ? 0 : t.value.UnixNano();
}

// A log line's message with ids, numbers and times taken out: lines of one kind share a shape.
std::string Shape(const std::string& line) {
  auto at = line.find("msg=");
  std::string msg = at == std::string::npos ? line : line.substr(at);
  std::string out;
  for (size_t i = 0; i < msg.size(); i++) {
    if (isxdigit(static_cast<unsigned char>(msg[i]))) {
      size_t j = i;
      while (j < msg.size() && (isxdigit(static_cast<unsigned char>(msg[j])) || msg[j] == '-')) j++;
      bool digit = false;
      for (size_t k = i; k < j; k++) digit = digit || isdigit(static_cast<unsigned char>(msg[k]));
      if (digit) {
        out += '#';
        i = j - 1;
        continue;
      }
    }
    out += msg[i];
  }
  return out;
}

struct Explicit {
  std::string id;
  int ao = 0;  // the node its last request named; 0: whatever single node it is on
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }

  Cluster& c() { return *cluster_; }

  // --- the cluster's state as the soak keeps it ---------------------------------------------

  std::unique_ptr<Cluster> cluster_;
  std::mt19937_64 rng_;
  int nodes_ = 3;
  // Every implicit volume of every group, with its preferred node; `group` is unused.
  Seeded seeded_;
  std::vector<std::string> groups_;              // the implicit groups
  std::map<std::string, int> next_lun_;          // group -> its next LUN never used
  std::map<std::string, std::string> group_of_;  // implicit volume -> its group
  std::map<std::string, int> lun_of_;            // implicit volume -> LUN
  std::vector<std::string> detached_;            // implicit volumes detached, to attach again
  // Volumes whose detach failed at the tool: the manager may still finish it (a frozen manager
  // thawed), so the store is asked again once the round's faults are over.
  std::set<std::string> detach_unsure_;
  std::string xgroup_;
  std::vector<Explicit> explicit_;
  int master_ = 1;                     // the metadata instance (and node) that is master
  std::set<int> down_, frozen_, cut_;  // nodes under a fault now
  std::set<int> manager_killed_;       // nodes whose manager the soak killed
  std::set<int> monitor_killed_;
  std::set<int> mds_down_;
  bool store_outage_ = false;   // this round moved the mastership or took a server down
  std::set<int> tool_faulted_;  // nodes with tool fault rules
  bool eagain_ = false;
  Tail tail_, manager_tail_;
  std::map<int, ClearReader> clears_;  // manager log (node) -> what its task is doing
  // Per node: [start, end] realtime of each fault that kept its monitor from answering.
  std::map<int, std::vector<std::pair<int64_t, int64_t>>> quiet_;
  std::map<int, int64_t> quiet_since_;
  int volume_seq_ = 0;
  std::vector<std::string> findings_;

  int overlap_ = 2;   // faults at most in one round
  int requests_ = 1;  // an administrator's requests at a time: more for more volumes

  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // The node's monitor stops answering (by power, freeze, cut or kill) / answers again.
  void Quiet(int n, bool on) {
    if (on) {
      if (!quiet_since_.count(n)) quiet_since_[n] = NowNs();
      return;
    }
    if (Disrupted(n) || !quiet_since_.count(n)) return;
    quiet_[n].push_back({quiet_since_[n], NowNs()});
    quiet_since_.erase(n);
  }
  bool WasQuiet(int n, int64_t from, int64_t to) {
    if (quiet_since_.count(n) && quiet_since_[n] <= to) return true;
    for (const auto& [a, b] : quiet_[n]) {
      if (a <= to && b >= from) return true;
    }
    return false;
  }

  bool Disrupted(int n) const {
    return down_.count(n) || frozen_.count(n) || cut_.count(n) || monitor_killed_.count(n);
  }

  // --- faults -------------------------------------------------------------------------------

  base::Error MdsCmd(const json& req) {
    auto r = c().Mds(req);
    if (r.err) return r.err;
    if (!r.value.value("ok", false)) return base::NewError("metadata service: " + r.value.dump());
    return nullptr;
  }

  base::Error PowerOff(int n) {
    Say(base::Sprintf("power loss of node %d", n));
    if (n == master_ && n <= kManagers) {
      // The node's metadata server goes with it; the other manager's node takes the mastership.
      const int next = 3 - n;
      Say(base::Sprintf("  metadata server %d down, mastership to %d", n, next));
      if (auto err = MdsCmd({{"cmd", "set_master"}, {"id", next}})) return err;
      master_ = next;
    }
    Quiet(n, true);
    if (auto err = c().node(n).KillNode()) return err;
    down_.insert(n);
    manager_killed_.erase(n);
    monitor_killed_.erase(n);
    if (auto err = MdsCmd({{"cmd", "mds_down"}, {"id", n}})) return err;
    mds_down_.insert(n);
    store_outage_ = true;
    return nullptr;
  }
  base::Error PowerOn(int n) {
    Say(base::Sprintf("node %d powered on", n));
    if (mds_down_.count(n)) {
      if (auto err = MdsCmd({{"cmd", "mds_up"}, {"id", n}})) return err;
      mds_down_.erase(n);
    }
    if (auto err = c().node(n).RestartNode()) return err;
    down_.erase(n);
    Quiet(n, false);
    return nullptr;
  }

  base::Error Freeze(int n, int sig) {
    Say(base::Sprintf("%s node %d's processes", sig == SIGSTOP ? "freeze" : "thaw", n));
    for (const char* d : kDaemons) {
      if (c().node(n).Pid(d) == 0) continue;
      if (auto err = c().node(n).KillProcess(d, sig)) return err;
    }
    if (sig == SIGSTOP) {
      Quiet(n, true);
      frozen_.insert(n);
    } else {
      frozen_.erase(n);
      Quiet(n, false);
    }
    return nullptr;
  }

  base::Error Cut(int n, bool cut) {
    Say(base::Sprintf("%s node %d", cut ? "network cut of" : "reconnect", n));
    if (cut) {
      store_outage_ = true;  // for the node's daemons, the store is gone
      Quiet(n, true);
      if (auto err = c().run().CutOff(c().node(n))) return err;
      cut_.insert(n);
    } else {
      if (auto err = c().run().Reconnect(c().node(n))) return err;
      cut_.erase(n);
      Quiet(n, false);
    }
    return nullptr;
  }

  base::Error KillManager(int n) {
    if (c().node(n).Pid("manager") == 0) return nullptr;
    Say(base::Sprintf("kill -9 of node %d's manager", n));
    if (auto err = c().node(n).KillProcess("manager", SIGKILL)) return err;
    if (auto st = c().node(n).Wait("manager"); st.err) return st.err;
    manager_killed_.insert(n);
    return nullptr;
  }
  base::Error StartManager(int n) {
    if (!manager_killed_.count(n)) return nullptr;
    manager_killed_.erase(n);
    if (down_.count(n)) return nullptr;  // the power-on starts it
    Say(base::Sprintf("start node %d's manager", n));
    return c().node(n).Spawn("manager", {"orvane-target-manager"}, {.restart = true}).err;
  }

  base::Error KillMonitor(int n) {
    if (c().node(n).Pid("monitor") == 0) return nullptr;
    Say(base::Sprintf("kill -9 of node %d's monitor", n));
    Quiet(n, true);
    if (auto err = c().CrashMonitor(n)) return err;
    monitor_killed_.insert(n);
    return nullptr;
  }
  base::Error StartMonitor(int n) {
    if (!monitor_killed_.count(n)) return nullptr;
    monitor_killed_.erase(n);
    if (down_.count(n)) return nullptr;
    Say(base::Sprintf("start node %d's monitor", n));
    auto err = SpawnMonitor(n);
    Quiet(n, false);
    return err;
  }
  // Started without waiting for it to serve: its start may wait for the store, and the faults
  // of the round go on meanwhile.
  base::Error SpawnMonitor(int n) {
    // Removed inside the box, as the fixture does: the monitor renames its new port file over it.
    auto removed = c().node(n).Exec({"rm", "-f", "/run/orvane-target/.monitor_port"});
    if (removed.err) return removed.err;
    return c().node(n).Spawn("monitor", {"orvane-target-monitor"}, {.restart = true}).err;
  }

  base::Error MoveMaster() {
    const int next = 3 - master_;
    if (down_.count(next) || mds_down_.count(next)) return nullptr;  // nowhere to go
    Say(base::Sprintf("mastership moves from %d to %d", master_, next));
    store_outage_ = true;
    if (auto err = MdsCmd({{"cmd", "set_master"}, {"id", next}})) return err;
    master_ = next;
    return nullptr;
  }

  base::Error MdsOutage(int id, bool down) {
    Say(base::Sprintf("metadata server %d %s%s", id, down ? "down" : "up",
                      id == master_ ? " (the master)" : ""));
    if (auto err = MdsCmd({{"cmd", down ? "mds_down" : "mds_up"}, {"id", id}})) return err;
    store_outage_ = true;
    if (down) {
      mds_down_.insert(id);
    } else {
      mds_down_.erase(id);
    }
    return nullptr;
  }

  base::Error Compact() {
    Say("compaction of the store");
    return MdsCmd({{"cmd", "compact"}});
  }

  base::Error ToolFault(int n) {
    json rule;
    std::string tool;
    switch (Rand(0, 4)) {
      case 0:
        tool = "blokk";
        rule = {{"match", "mount"}, {"action", "delay"}, {"ms", Rand(500, 3000)}, {"count", 0}};
        break;
      case 1:
        tool = "blokk";
        rule = {{"match", "mount"}, {"action", "fail"}, {"count", Rand(1, 3)}};
        break;
      case 2:
        tool = "orvane";
        rule = {{"match", "revoke"}, {"action", "delay"}, {"ms", Rand(500, 4000)}, {"count", 0}};
        break;
      case 3:
        tool = "orvane";
        rule = {{"match", "revoke"}, {"action", "timeout"}, {"count", 1}};
        break;
      default:
        tool = "orvane";
        rule = {{"match", "revoke"}, {"action", "fail"}, {"count", Rand(1, 2)}};
        break;
    }
    if (down_.count(n)) {
      Say(base::Sprintf("no tool fault on node %d: it is powered off", n));
      return nullptr;
    }
    Say(base::Sprintf("tool fault on node %d: %s %s", n, tool, rule.dump()));
    tool_faulted_.insert(n);
    return AddToolFault(c(), n, tool, rule);
  }
  // After the power-ons: the rules are files of the node, kept through a power loss.
  base::Error ClearToolFault() {
    for (int n : std::set<int>(tool_faulted_)) {
      if (down_.count(n)) continue;
      Say(base::Sprintf("tool faults of node %d cleared", n));
      if (auto err = ClearToolFaults(c(), n, "blokk")) return err;
      if (auto err = ClearToolFaults(c(), n, "orvane")) return err;
      tool_faulted_.erase(n);
    }
    return nullptr;
  }

  base::Error TryAgain(bool on) {
    const int mgmt = on ? Rand(1, 3) : 0;
    Say(base::Sprintf("kernel try-again mode %s (eagain_mgmt %d)", on ? "on" : "off", mgmt));
    for (int i = 1; i <= nodes_; i++) {
      // A powered-off node's kernel was reset; it is set again when it is back.
      auto r =
          Emulator(c(), i, {{"cmd", "set"}, {"eagain_mgmt", mgmt}, {"pending_reads", on ? 0 : 1}});
      if (r.err) return r.err;
    }
    eagain_ = on;
    return nullptr;
  }

  // --- an administrator's requests ----------------------------------------------------------

  ToolRun RunTool(int n, const std::vector<std::string>& args, const std::string& input = "") {
    std::string line;
    for (const auto& a : args) line += " " + a;
    Say(base::Sprintf("tool on node %d:%s", n, line));
    ToolRun r = Tool(c(), n, args, input);
    Say(base::Sprintf("  -> exit %d%s", r.status,
                      r.status == 0 ? "" : ": " + r.err.substr(0, r.err.find('\n'))));
    if (SanitizerLine(r.err)) {
      Finding("sanitizer report from the tool: " + r.err);
    }
    return r;
  }

  int QuietNode() {
    std::vector<int> ok;
    for (int i = 1; i <= nodes_; i++) {
      if (!Disrupted(i) && !tool_faulted_.count(i)) ok.push_back(i);
    }
    return ok.empty() ? 0 : ok[static_cast<size_t>(Rand(0, static_cast<int>(ok.size()) - 1))];
  }

  base::Error Operate() {
    const int n = QuietNode();
    if (n == 0) return nullptr;
    int what = Rand(0, 3);
    if (what == 2 && detached_.empty()) what = 0;
    if (what == 1 && seeded_.volumes.size() < 3) what = 0;
    switch (what) {
      case 0: {  // one more volume
        const int preferred = Rand(1, nodes_);
        auto created = RunTool(
            n, {"vol-create", "--name", base::Sprintf("sk-x%d", ++volume_seq_), "--size", "16M"});
        json j = json::parse(created.out, nullptr, false);
        if (created.status != 0 || !j.is_object() || !j.contains("Id")) return nullptr;
        const std::string id = j["Id"].get<std::string>();
        return AttachAs(n, id, preferred);
      }
      case 1: {  // a volume detached (never LUN 0: the group's last LUN goes last)
        std::vector<std::string> some;
        for (const auto& v : seeded_.volumes) {
          if (lun_of_[v] != 0) some.push_back(v);
        }
        if (some.empty()) return nullptr;
        const std::string v = some[static_cast<size_t>(Rand(0, static_cast<int>(some.size()) - 1))];
        const ToolRun r = RunTool(n, {"tg-detach", "--id", group_of_[v], "--volume", v});
        base::IgnoreError(ReconcileVolume(v));  // the store says whether it went
        if (r.status != 0) detach_unsure_.insert(v);
        return nullptr;
      }
      case 2: {  // a detached volume attached again
        const std::string v = detached_.back();
        return AttachAs(n, v, Rand(1, nodes_));
      }
      default: {  // an STPG request for an explicit volume, from the node that wants its path
        auto& e = explicit_[static_cast<size_t>(Rand(0, static_cast<int>(explicit_.size()) - 1))];
        auto v = StoredVolume(c(), e.id);
        if (!v) return base::NewError("explicit volume " + e.id + " not stored");
        const int st = PathState(c(), *v, n);
        if (st == core::ActiveOptimized) return nullptr;
        const std::string prev = st >= 0 && st < 4 ? kStateNames[st] : "standby";
        auto r = RunTool(n, {"vol-set", "--id", e.id, "--tpg", PortGroupName(c(), *v, n),
                             "--prev-state", prev, "--state", "active"});
        e.ao = r.status == 0 ? n : 0;
        return nullptr;
      }
    }
  }

  // The group with the fewest volumes, and a LUN of it: one never used while there are, then
  // the lowest free one. Empty when every group is full.
  std::pair<std::string, int> PlaceVolume() {
    std::map<std::string, std::set<int>> used;
    for (const auto& g : groups_) used[g];
    for (const auto& [v, lun] : lun_of_) used[group_of_[v]].insert(lun);
    std::string group;
    for (const auto& g : groups_) {
      if (used[g].size() < static_cast<size_t>(kMaxLuns) &&
          (group.empty() || used[g].size() < used[group].size())) {
        group = g;
      }
    }
    if (group.empty()) return {"", 0};
    if (next_lun_[group] < kMaxLuns) return {group, next_lun_[group]++};
    int lun = 0;
    while (used[group].count(lun)) lun++;
    return {group, lun};
  }

  base::Error AttachAs(int n, const std::string& id, int preferred) {
    const auto [group, lun] = PlaceVolume();
    if (group.empty()) return nullptr;
    auto r = RunTool(n, {"tg-attach", "--id", group, "--volume", id, "--lun", std::to_string(lun),
                         "--node", c().node(preferred).id()});
    auto track = [&] {
      detached_.erase(std::remove(detached_.begin(), detached_.end(), id), detached_.end());
      seeded_.volumes.push_back(id);
      seeded_.preferred.push_back(preferred);
      lun_of_[id] = lun;
      group_of_[id] = group;
    };
    if (r.status == 0) {
      track();
      return nullptr;
    }
    // A failed attach leaves nothing, or everything: the store says which.
    if (auto v = StoredVolume(c(), id); v && v->TargetGroup == group) {
      Say("  the failed attach is stored: volume " + id + " tracked");
      track();
    } else if (std::find(detached_.begin(), detached_.end(), id) == detached_.end()) {
      detached_.push_back(id);
    }
    return nullptr;
  }

  base::Error ReconcileVolume(const std::string& v) {
    if (StoredVolume(c(), v)) return nullptr;
    Say("  volume " + v + " detached");
    for (size_t i = 0; i < seeded_.volumes.size(); i++) {
      if (seeded_.volumes[i] != v) continue;
      seeded_.volumes.erase(seeded_.volumes.begin() + static_cast<long>(i));
      seeded_.preferred.erase(seeded_.preferred.begin() + static_cast<long>(i));
      break;
    }
    lun_of_.erase(v);
    group_of_.erase(v);
    detached_.push_back(v);
    return nullptr;
  }

  // --- one round ----------------------------------------------------------------------------

  struct Event {
    int at_ms;
    std::string what;
    std::function<base::Error()> run;
  };

  // A fault on node `n` (0: a fault of no node): its start and end events from `at`.
  void AddFault(std::vector<Event>& ev, int kind, int n, int at) {
    switch (kind) {
      case 0: {  // power loss
        const int d = Rand(0, 8000);
        ev.push_back({at, "power off", [=, this] { return PowerOff(n); }});
        ev.push_back({at + d, "power on", [=, this] { return PowerOn(n); }});
        break;
      }
      case 1: {  // freeze
        const int d = Rand(500, 6000);
        ev.push_back({at, "freeze", [=, this] { return Freeze(n, SIGSTOP); }});
        ev.push_back({at + d, "thaw", [=, this] { return Freeze(n, SIGCONT); }});
        break;
      }
      case 2: {  // network cut
        const int d = Rand(500, 8000);
        ev.push_back({at, "cut", [=, this] { return Cut(n, true); }});
        ev.push_back({at + d, "reconnect", [=, this] { return Cut(n, false); }});
        break;
      }
      case 3: {  // monitor killed
        const int d = Rand(0, 4000);
        ev.push_back({at, "kill monitor", [=, this] { return KillMonitor(n); }});
        ev.push_back({at + d, "start monitor", [=, this] { return StartMonitor(n); }});
        break;
      }
      case 4: {  // the active manager killed
        const int d = Rand(0, 3000);
        ev.push_back({at, "kill manager", [=, this] { return KillManager(master_); }});
        ev.push_back({at + d, "start manager", [=, this] {
                        base::Error first;
                        for (int i = 1; i <= kManagers; i++) {
                          if (auto err = StartManager(i); err && !first) first = err;
                        }
                        return first;
                      }});
        break;
      }
      case 5:
        ev.push_back({at, "move mastership", [=, this] { return MoveMaster(); }});
        break;
      case 6: {
        const int d = Rand(500, 4000);
        auto id = std::make_shared<int>(0);
        ev.push_back({at, "master mds down", [=, this] {
                        *id = master_;
                        return MdsOutage(*id, true);
                      }});
        ev.push_back({at + d, "master mds up", [=, this] {
                        // A powered-off node's server comes back with the node.
                        if (!mds_down_.count(*id) || down_.count(*id)) return base::Error();
                        return MdsOutage(*id, false);
                      }});
        break;
      }
      case 7:
        ev.push_back({at, "compact", [=, this] { return Compact(); }});
        break;
      case 8:
        ev.push_back({at, "tool fault", [=, this] { return ToolFault(n); }});
        break;
      default: {
        const int d = Rand(1000, 8000);
        ev.push_back({at, "try-again on", [=, this] { return TryAgain(true); }});
        ev.push_back({at + d, "try-again off", [=, this] { return TryAgain(false); }});
        break;
      }
    }
  }

  static const char* FaultName(int kind) {
    static const char* const names[] = {
        "power-loss",  "freeze",          "net-cut",    "monitor-kill", "manager-kill",
        "master-move", "master-mds-down", "compaction", "tool-fault",   "try-again"};
    return names[kind];
  }
  static bool NodeFault(int kind) { return kind <= 3 || kind == 8; }

  base::Error Round() {
    std::vector<Event> ev;
    std::vector<int> nodes;
    for (int i = 1; i <= nodes_; i++) nodes.push_back(i);
    std::shuffle(nodes.begin(), nodes.end(), rng_);
    // The primary fault, then sometimes more that overlap it, each on another node.
    auto name = [](int kind, int n) {
      return NodeFault(kind) ? base::Sprintf("%s(n%d)", FaultName(kind), n)
                             : std::string(FaultName(kind));
    };
    std::string plan;
    int powered_managers = 0;  // manager nodes this round powers off
    int at = 0;
    bool lone = false;
    for (int k = 0; k < overlap_; k++) {
      // A fault of no node alone does little: something else goes with it.
      if (k > 0 && !(k == 1 && lone) && !Chance(0.45)) break;
      int kind = Rand(0, 9);
      int n = nodes[static_cast<size_t>(k)];
      // A tool fault sits on the node that runs the tool: the manager's (revokes) or any (mounts).
      if (kind == 8 && Chance(0.5) && !down_.count(master_)) n = master_;
      // Never both manager nodes lost at once: the store's master would have nowhere to go.
      if (kind == 0 && n <= kManagers && powered_managers++ > 0) kind = 1;
      if (k > 0) at += Rand(0, 4000);
      AddFault(ev, kind, n, at);
      faults_[FaultName(kind)]++;
      plan += (k > 0 ? base::Sprintf(" + %s at +%dms", name(kind, n), at) : name(kind, n));
      if (k == 0) lone = kind == 5 || kind == 7 || kind == 8;
    }
    int last = 0;
    for (const auto& e : ev) last = std::max(last, e.at_ms);
    if (Chance(0.4)) {
      ev.push_back({Rand(0, std::max(last, 500)), "operator", [this] {
                      base::Error first;
                      for (int i = 0; i < requests_ && !first; i++) first = Operate();
                      return first;
                    }});
      plan += " + operator request";
    }
    Say("plan: " + plan);
    std::stable_sort(ev.begin(), ev.end(),
                     [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
    const auto start = std::chrono::steady_clock::now();
    base::Error first_err;
    for (const auto& e : ev) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(e.at_ms));
      if (auto err = e.run(); err && !first_err) {
        Say("step " + e.what + " failed: " + base::ErrText(err));
        first_err = err;
      }
    }
    if (auto err = EverythingBack(); err && !first_err) first_err = err;
    return first_err;
  }

  // Undoes whatever is still under way.
  base::Error EverythingBack() {
    base::Error first;
    auto keep = [&](base::Error err) {
      if (err && !first) first = err;
    };
    for (int n : std::set<int>(frozen_)) keep(Freeze(n, SIGCONT));
    for (int n : std::set<int>(cut_)) keep(Cut(n, false));
    for (int n : std::set<int>(down_)) keep(PowerOn(n));
    for (int n : std::set<int>(mds_down_)) {
      Say(base::Sprintf("metadata server %d up", n));
      keep(MdsCmd({{"cmd", "mds_up"}, {"id", n}}));
      mds_down_.erase(n);
    }
    for (int n : std::set<int>(monitor_killed_)) keep(StartMonitor(n));
    for (int n : std::set<int>(manager_killed_)) keep(StartManager(n));
    keep(ClearToolFault());
    if (eagain_) keep(TryAgain(false));
    return first;
  }

  // --- the checks after a round -------------------------------------------------------------

  void Finding(const std::string& text) {
    Say("FINDING: " + text);
    findings_.push_back(base::Sprintf("round %d: %s", g_round, text));
  }

  // Daemons that ended by themselves are started again, as their service's Restart=on-failure
  // does. An exit with a status, in a round that took the store away, is how a daemon meets a
  // store it cannot reach at its start; any other end is a finding.
  base::Error CheckDaemons() {
    for (int pass = 0; pass < 10; pass++) {
      bool restarted = false;
      for (int i = 1; i <= nodes_; i++) {
        for (const char* d : kDaemons) {
          const std::string name = d;
          if (name == "manager" && i > kManagers) continue;
          auto& node = c().node(i);
          if (Alive(node.Pid(d))) continue;
          auto st = node.Wait(d);
          const std::string how = st.err ? base::ErrText(st.err) : DescribeStatus(st.value);
          const std::string where = base::Sprintf("%s/logs/%s.err", node.dir(), d);
          std::string last;
          for (const auto& line : Lines(base::ReadFile(where).value)) last = line;
          if (!st.err && WIFEXITED(st.value) && store_outage_) {
            Say(base::Sprintf("node %d's %s ended (%s) in a store outage: %s", i, d, how, last));
          } else {
            Finding(base::Sprintf("node %d's %s ended: %s; last words %q; see %s", i, d, how, last,
                                  where));
          }
          Say(base::Sprintf("start node %d's %s again", i, d));
          restarted = true;
          if (name == "monitor") {
            if (auto err = SpawnMonitor(i)) return err;
          } else {
            auto argv = name == "manager"
                            ? std::vector<std::string>{"orvane-target-manager"}
                            : std::vector<std::string>{"standin-fsclient", "--cluster", kCluster};
            if (auto r = node.Spawn(d, argv, {.restart = true}); r.err) return r.err;
          }
        }
      }
      if (!restarted) return nullptr;
      SleepMs(6000);  // a start that fails takes a few seconds
    }
    return base::NewError("daemons keep ending");
  }

  // Sanitizer reports on the daemons' standard error, error lines of their logs.
  void CheckLogs() {
    for (int i = 1; i <= nodes_; i++) {
      auto& node = c().node(i);
      for (const char* f : {"monitor.err", "manager.err", "fsclient.err", "scst.err"}) {
        const std::string path = node.dir() + "/logs/" + f;
        for (const auto& line : Lines(tail_.Next(path))) {
          if (SanitizerLine(line)) {
            Finding(base::Sprintf("node %d %s: %s", i, f, line));
          }
        }
      }
      std::error_code ec;
      const std::string dir = node.HostPath("/var/log/orvane");
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string path = entry.path().string();
        if (!path.ends_with(".log") || path.ends_with("targetcli.log")) continue;
        std::map<std::string, std::pair<int, std::string>> kinds;  // shape -> count, first
        for (const auto& line : Lines(tail_.Next(path))) {
          if (line.find("level=error") == std::string::npos &&
              line.find("level=fatal") == std::string::npos &&
              line.find("level=panic") == std::string::npos) {
            continue;
          }
          auto& k = kinds[Shape(line)];
          if (k.first++ == 0) k.second = line;
        }
        for (const auto& [shape, k] : kinds) {
          Say(base::Sprintf("error lines, node %d %s: %d x %s", i, entry.path().filename().string(),
                            k.first, k.second));
        }
      }
    }
    for (const auto& line : Lines(tail_.Next(c().run().dir() + "/logs/mds.err"))) {
      if (SanitizerLine(line)) {
        Finding("mds.err: " + line);
      }
    }
  }

  // Whether node `id`'s heartbeat key was in the store at realtime `ns` and had not expired or
  // gone in the seconds before (a flap the manager may still be acting on), by the store's history.
  bool HeartbeatGood(const std::string& id, int64_t ns) {
    // The heartbeats' changes by key, taken once from the history: it grows long at scale.
    const auto& history = c().history();
    for (; heartbeats_at_ < history.size(); heartbeats_at_++) {
      const Change& ch = history[heartbeats_at_];
      if (ch.key.ends_with("/heartbeat")) heartbeats_[ch.key].push_back({ch.time_ns, ch.flags});
    }
    const int64_t since = ns - 3'000'000'000;
    bool present = false, lapsed = false;
    for (const auto& [time_ns, flags] : heartbeats_[HeartbeatKey(id)]) {
      if (time_ns > ns) break;
      present = flags == kWritten;
      if (!present && time_ns >= since) lapsed = true;
    }
    return present && !lapsed;
  }
  std::map<std::string, std::vector<std::pair<int64_t, uint32_t>>> heartbeats_;
  size_t heartbeats_at_ = 0;

  // Each path a manager cleared since the last round, by what its log says it was doing: a
  // failback (a distribute's clear) is wanted; a failover's clear needs its node's heartbeat gone;
  // a clear after a failed push needs the node's monitor silenced by the soak, or its heartbeat
  // gone. Any other clear took a path off a live node.
  void CheckClears() {
    base::IgnoreError(c().Observe());  // a store outage shows in the settle check
    for (int m = 1; m <= kManagers; m++) {
      const std::string log = c().node(m).HostPath("/var/log/orvane/orvane-target-manager.log");
      ClearReader& reader = clears_[m];
      for (const auto& line : Lines(manager_tail_.Next(log))) {
        const std::optional<ClearedPath> clear = reader.Next(line);
        if (!clear) continue;
        const int64_t t = LineTime(line);
        const std::string& id = clear->node;
        int n = 0;
        for (int i = 1; i <= nodes_; i++) n = c().node(i).id() == id ? i : n;
        const bool hb = HeartbeatGood(id, t);
        const bool quiet = n > 0 && WasQuiet(n, t - 20'000'000'000, t + 1'000'000'000);
        Say(base::Sprintf("path cleared (%s; node %d heartbeat %s, monitor %s): manager %d: %s",
                          ClearReasonName(clear->reason), n, hb ? "good" : "gone",
                          quiet ? "silenced" : "untouched", m, line));
        if (clear->reason == ClearReason::kFailover && hb) {
          Finding("failover cleared a path of a node whose heartbeat was good: " + line);
        }
        if (clear->reason == ClearReason::kFailedPush && hb && !quiet) {
          Finding("a path of a live node was cleared after a push failed: " + line);
        }
      }
    }
  }

  base::Error CheckExplicit() {
    std::map<std::string, int> now;
    // Every volume looked at each time, so that a failure names what each one has.
    bool ok = WaitFor([&] {
      now.clear();
      bool all = true;
      for (const auto& e : explicit_) {
        auto v = StoredVolume(c(), e.id);
        if (!v) {
          all = false;
          continue;
        }
        int count = 0, ao = 0;
        for (int n = 1; n <= nodes_; n++) {
          if (PathState(c(), *v, n) == core::ActiveOptimized) {
            count++;
            ao = n;
          }
        }
        now[e.id] = count == 1 ? ao : -count;
        if (count != 1 || (e.ao != 0 && ao != e.ao)) all = false;
      }
      return all;
    });
    if (ok) {
      for (auto& e : explicit_) e.ao = now[e.id];
      return nullptr;
    }
    std::string text;
    for (const auto& e : explicit_) {
      if (!now.count(e.id)) {
        text += base::Sprintf(" %s: not stored;", e.id);
      } else if (now[e.id] <= 0 || (e.ao != 0 && now[e.id] != e.ao)) {
        text += base::Sprintf(" %s: want %s, have %s;", e.id,
                              e.ao ? base::Sprintf("n%d", e.ao) : std::string("one node"),
                              now[e.id] > 0 ? base::Sprintf("n%d", now[e.id])
                                            : base::Sprintf("%d active/optimized", -now[e.id]));
      }
    }
    return base::NewError("explicit volumes not where their requests put them:" + text);
  }

  base::Error AfterRound() {
    // Past a lost heartbeat's expiry and down grace, so a crash the round caused has been seen.
    SleepMs(6000);
    for (const auto& v : std::exchange(detach_unsure_, {})) {
      if (std::find(seeded_.volumes.begin(), seeded_.volumes.end(), v) != seeded_.volumes.end()) {
        base::IgnoreError(ReconcileVolume(v));
      }
    }
    Say("checks: daemons, preferred nodes, settle, invariants");
    if (auto err = CheckDaemons()) return err;
    // When the cluster was whole again, where the store does not say it (a powered-on node's
    // monitor builds its kernel anew and writes nothing): the end of the first look that found
    // every implicit volume on its preferred node and every member's kernel and mounts as stored,
    // after one that did not. The checks below wait and judge.
    whole_look_ns_ = 0;
    bool apart = false;
    WaitFor([&] {
      const auto ao = AOMap(c(), seeded_);
      bool whole = true;
      for (size_t i = 0; i < seeded_.volumes.size() && whole; i++) {
        whole = ao.at(seeded_.volumes[i]) == seeded_.preferred[i];
      }
      whole = whole && c().Apart().empty();
      if (!whole) apart = true;
      if (whole && apart) whole_look_ns_ = NowNs();
      return whole;
    });
    if (auto err = WaitPreferred(c(), seeded_)) return err;
    if (auto err = CheckAndSettle(c())) return err;
    if (auto err = CheckExplicit()) return err;
    whole_ns_ = NowNs();
    // And it stays there.
    for (int i = 0; i < 3; i++) {
      SleepMs(1000);
      for (const auto& [v, n] : AOMap(c(), seeded_)) {
        const auto at = std::find(seeded_.volumes.begin(), seeded_.volumes.end(), v);
        const int want = seeded_.preferred[static_cast<size_t>(at - seeded_.volumes.begin())];
        if (n != want) {
          return base::Errorf("volume %s left its preferred node %d for %d after settling", v, want,
                              n);
        }
      }
    }
    auto keys = c().Dump("/tcm/");
    if (keys.err) return keys.err;
    for (const auto& v : detached_) {
      for (const auto& [key, value] : keys.value) {
        if (key.find(v) != std::string::npos || value.find(v) != std::string::npos) {
          Finding("volume " + v + " is not attached, yet the store holds " + key + " = " + value);
        }
      }
    }
    CheckClears();
    CheckLogs();
    return CheckDaemons();
  }

  // The implicit groups, of up to kMaxLuns volumes each, their volumes' preferred nodes going round
  // the nodes; then every volume active/optimized on its preferred node, the cluster settled and
  // every invariant kept.
  base::Error Seed(int volumes, int groups) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int g = 0; g < groups; g++) {
      const int count = volumes / groups + (g < volumes % groups ? 1 : 0);
      auto s = SeedImplicit(c(), g == 0 ? std::string("sk") : base::Sprintf("sk%d", g), count);
      if (s.err) return s.err;
      groups_.push_back(s.value.group);
      next_lun_[s.value.group] = s.value.next_lun;
      for (size_t i = 0; i < s.value.volumes.size(); i++) {
        const std::string& v = s.value.volumes[i];
        seeded_.volumes.push_back(v);
        seeded_.preferred.push_back(s.value.preferred[i]);
        lun_of_[v] = static_cast<int>(i);
        group_of_[v] = s.value.group;
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (auto err = WaitPreferred(c(), seeded_)) return base::Wrap(err, "initial assignment");
    if (auto err = CheckAndSettle(c())) return base::Wrap(err, "initial assignment");
    const auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
    Say(base::Sprintf("seeded %d volumes in %d groups in %.0f s, settled %.0f s later", volumes,
                      groups, secs(t1 - t0), secs(std::chrono::steady_clock::now() - t1)));
    return nullptr;
  }

  // --- what a round cost --------------------------------------------------------------------

  std::map<std::string, int> faults_;  // faults injected, by kind
  int64_t faults_end_ns_ = 0;          // the round's last fault undone
  int64_t whole_ns_ = 0;               // the round's checks held
  int64_t whole_look_ns_ = 0;          // a look found it whole after one that did not
  double bound_s_ = 0;                 // back whole within this after the last fault
  std::vector<double> back_s_;
  std::vector<int> moved_;
  std::vector<double> check_ms_;
  int64_t check_cpu_ns_ = 0;
  std::map<std::string, std::string> last_value_;  // path and member records: the last value
  std::map<std::string, std::string> ao_of_;       // volume record -> its last AO port group
  size_t figures_at_ = 0;                          // history taken so far

  // How long the cluster took to come back whole after the round's last fault ended: to the
  // store's last change of a volume's paths or a member's state before the checks held (the
  // monitors write their state once their kernels match), or to the look that found it whole
  // after one that did not, whichever is later. And the volumes whose
  // active/optimized path moved to another node, and what the invariant checks cost. Before the
  // first round (`round` false) it only takes the seeding's history.
  void Figures(bool round) {
    base::IgnoreError(c().Observe());
    const auto& history = c().history();
    int64_t last = 0;
    int moves = 0;
    std::set<std::string> moved;
    for (; figures_at_ < history.size(); figures_at_++) {
      const Change& ch = history[figures_at_];
      const bool volume = ch.key.starts_with(core::VolumesPrefix);
      const bool member =
          ch.key.starts_with("/tcm/tg/") && ch.key.find("/nodes/") != std::string::npos;
      if (!volume && !member) continue;
      std::string& before = last_value_[ch.key];
      const std::string now = ch.flags == kWritten ? ch.value : "";
      if (now == before && ch.flags == kWritten) continue;
      before = now;
      if (ch.time_ns > faults_end_ns_ && ch.time_ns <= whole_ns_) last = std::max(last, ch.time_ns);
      if (!volume) continue;
      std::string& had = ao_of_[ch.key];
      core::Volume v;
      if (ch.flags != kWritten || v.FromData(ch.value, ch.generation)) {
        had.clear();
        continue;
      }
      for (const auto& [name, tpg] : v.TPGS) {
        if (tpg.AccessState != core::ActiveOptimized) continue;
        if (!had.empty() && had != name) {
          moves++;
          moved.insert(ch.key);
        }
        had = name;
      }
    }
    if (!round) return;
    last = std::max(last, whole_look_ns_);
    const double back = last > 0 ? static_cast<double>(last - faults_end_ns_) / 1e9 : 0;
    const double checks = static_cast<double>(whole_ns_ - faults_end_ns_) / 1e9;
    back_s_.push_back(back);
    moved_.push_back(static_cast<int>(moved.size()));
    Say(
        base::Sprintf("back whole %.1f s after the last fault ended (bound %.0f s; checks held at "
                      "+%.1f s), %d volumes moved (%d moves)",
                      back, bound_s_, checks, moved.size(), moves));
    if (back > bound_s_) {
      Finding(
          base::Sprintf("the cluster came back whole %.1f s after the round's last fault "
                        "ended, beyond the bound of %.0f s",
                        back, bound_s_));
    }
    const CheckCost cost = c().CheckCost();
    const double ms = static_cast<double>(cost.cpu_ns - check_cpu_ns_) / 1e6;
    check_cpu_ns_ = cost.cpu_ns;
    check_ms_.push_back(ms);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto mb = [](size_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
    Say(base::Sprintf(
        "invariant checks: %.0f ms CPU this round, %.1f s in all; the checker holds "
        "%d records, %d versions (%.1f MB of values), %d revokes, %d unrevoked; "
        "history %d changes (%.1f MB); harness peak RSS %.0f MB",
        ms, static_cast<double>(cost.cpu_ns) / 1e9, cost.checker.keys, cost.checker.versions,
        mb(cost.checker.value_bytes), cost.checker.revokes, cost.checker.unrevoked, cost.history,
        mb(cost.history_bytes), static_cast<double>(ru.ru_maxrss) / 1024));
  }

  static std::string Spread(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    return base::Sprintf("median %.1f, longest %.1f", v[v.size() / 2], v.back());
  }

  void Summary() {
    std::string kinds;
    for (const auto& [kind, n] : faults_) kinds += base::Sprintf(" %s %d", kind, n);
    std::vector<double> moved(moved_.begin(), moved_.end());
    Say(base::Sprintf(
        "summary: %d nodes, %d volumes at the end; faults:%s; back whole (s): %s; "
        "volumes moved per round: %s; checker CPU per round (ms): %s",
        nodes_, seeded_.volumes.size(), kinds, Spread(back_s_), Spread(moved), Spread(check_ms_)));
  }

  void Report(const base::Error& err) {
    Say("ROUND FAILED: " + base::ErrText(err));
    for (const auto& a : c().Apart()) Say("  apart: " + a);
    for (const auto& [v, n] : AOMap(c(), seeded_)) {
      Say(base::Sprintf("  ao %s: n%d", v, n));
    }
  }
};

TEST_F(Soak, DISABLED_RandomFaults) {
  const uint64_t seed = static_cast<uint64_t>(EnvInt("ORV_SOAK_SEED", time(nullptr)));
  const int64_t seconds = EnvInt("ORV_SOAK_SECONDS", 600);
  const int volumes =
      static_cast<int>(std::clamp<int64_t>(EnvInt("ORV_SOAK_VOLUMES", 20), 1, 1000));
  nodes_ = static_cast<int>(std::clamp<int64_t>(EnvInt("ORV_SOAK_NODES", 3), 3, 8));
  rng_.seed(seed);
  overlap_ = static_cast<int>(std::clamp<int64_t>(EnvInt("ORV_SOAK_OVERLAP", 2), 1, 3));
  requests_ = 1 + volumes / 250;
  const int groups = (volumes + kMaxLuns - 1) / kMaxLuns;
  // Back whole, from the end of the round's last fault: a returning node's heartbeat (TTL 2 s)
  // and its up grace (3 s) before the manager moves paths back, a restarted monitor's start with
  // its kernel kept (3.8 s idle at 1,000 volumes; 15 s allowed on a loaded machine), and a task's
  // hold-offs after the failures a fault leaves it (0.1 + 0.5 + 1 s, then 10 s): 30 s. Then the
  // paths of the two nodes a round faults at most, each moved back by a revoke and a push, at 8
  // pushes in flight to a node that may take the 1 s push time-out each, beside their 5.7 ms of
  // CPU. And a powered-on node's monitor builds its kernel anew, every volume of its groups (two
  // tool runs and some 25 kernel writes each): 70 ms a volume, as measured on the shared 8-core
  // machine at 8 nodes and 1,000 volumes.
  const double per_node = std::ceil(static_cast<double>(volumes) / nodes_);
  bound_s_ = 30 + 2 * per_node * (0.0057 + 1.0 / 8) + volumes * 0.070;
  Say(base::Sprintf(
      "seed %d, %d s, %d volumes, %d nodes, %d volumes in %d port groups of up to %d "
      "LUNs, %d requests at a time, back whole within %.0f s",
      seed, seconds, volumes, nodes_, volumes, groups, kMaxLuns, requests_, bound_s_));
  auto started = Cluster::Start({.nodes = nodes_, .monitors = true, .managers = kManagers});
  ASSERT_EQ(started.err, nullptr) << base::ErrText(started.err);
  cluster_ = std::move(started.value);
  Say("run directory " + c().run().dir());
  bool failed = false;
  auto fail = [&](const base::Error& err) {
    Report(err);
    ADD_FAILURE() << "round " << g_round << ": " << base::ErrText(err);
    failed = true;
  };
  if (auto err = Seed(volumes, groups)) {
    fail(err);
  } else {
    std::vector<int> members;
    for (int i = 1; i <= nodes_; i++) members.push_back(i);
    auto group = CreateGroup(c(), "sx", "explicit", members);
    if (group.err) fail(group.err);
    xgroup_ = group.value;
    const int explicit_volumes = std::max(2, volumes / 100);
    for (int i = 0; i < explicit_volumes && !failed; i++) {
      auto id = CreateVolume(c(), base::Sprintf("sx-%d", i));
      const int node = i % nodes_ + 1;
      if (id.err || Attach(c(), xgroup_, id.value, i, node)) {
        fail(id.err ? id.err : base::NewError("explicit attach failed"));
        break;
      }
      explicit_.push_back({id.value, node});
    }
    if (!failed) {
      if (auto err = CheckExplicit()) fail(err);
    }
    if (!failed) CheckClears();
    if (!failed) CheckLogs();
    if (!failed) Figures(false);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!failed && std::chrono::steady_clock::now() < end) {
    g_round++;
    const auto t0 = std::chrono::steady_clock::now();
    store_outage_ = false;
    if (auto err = Round()) {
      fail(err);
      break;
    }
    faults_end_ns_ = NowNs();
    if (auto err = AfterRound()) {
      fail(err);
      break;
    }
    Say(base::Sprintf(
        "round ok in %d s, %d implicit volumes",
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
            .count(),
        seeded_.volumes.size()));
    Figures(true);
  }
  Summary();
  for (const auto& f : findings_) ADD_FAILURE() << f;
  Say(base::Sprintf("%d rounds, %d findings%s", g_round, findings_.size(),
                    failed ? ", the last round failed" : ""));
  const bool keep = failed || !findings_.empty();
  EXPECT_EQ(c().Teardown(keep), nullptr);
}

}  // namespace
}  // namespace e2e::faults
