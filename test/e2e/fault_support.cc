#include "test/e2e/fault_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/sprintf.h"
#include "standin/nodebox/child.h"
#include "standin/nodebox/control_call.h"

namespace e2e::faults {

using nlohmann::json;

namespace {

// The host's path to a tool's directory, used here for reading; rules are written through InBox
// with the path as the box sees it.
std::string ToolDir(Cluster& c, int node, const std::string& tool) {
  return c.node(node).HostPath("/var/lib/orvane-standin/" + tool);
}

}  // namespace

// Gives 0 both when no port group is active/optimized and when StoredVolume yields no record.
int AONodeOf(Cluster& c, const std::string& volume) {
  auto v = StoredVolume(c, volume);
  return v ? AONode(c, *v) : 0;
}

namespace {

// A command in the node's box. Files of the box's /var are written from inside it: a change made
// to an overlay's upper layer from outside is not seen by the box.
base::Error InBox(Cluster& c, int node, const std::vector<std::string>& argv) {
  auto st = c.node(node).Exec(argv);
  if (st.err) return st.err;
  // A command that ran but was killed or exited nonzero is an error as well. The message carries
  // the raw wait status, so on Linux an exit code of 1 shows as 256.
  if (!WIFEXITED(st.value) || WEXITSTATUS(st.value) != 0) {
    return base::Errorf("%s: %s: wait status %d", c.node(node).name(), argv.back(), st.value);
  }
  return nullptr;
}

}  // namespace

// Directory and rule are passed as $1 and $2, outside the script text, so the quotes in the JSON
// reach the file unchanged; the second "sh" fills $0. The append keeps earlier rules, and dump()
// without an indent keeps each rule on one line.
base::Error AddToolFault(Cluster& c, int node, const std::string& tool, const json& rule) {
  const std::string dir = "/var/lib/orvane-standin/" + tool;
  return InBox(c, node,
               {"sh", "-c", "mkdir -p \"$1\" && printf '%s\\n' \"$2\" >> \"$1/faults\"", "sh", dir,
                rule.dump()});
}

// The -f makes clearing succeed when no rule was ever added.
base::Error ClearToolFaults(Cluster& c, int node, const std::string& tool) {
  return InBox(c, node, {"rm", "-f", "/var/lib/orvane-standin/" + tool + "/faults"});
}

// An unreadable log gives an empty list, the same answer as for a tool that has not run yet, so
// callers can poll this from the start.
std::vector<json> ToolCommands(Cluster& c, int node, const std::string& tool) {
  std::vector<json> out;
  auto text = base::ReadFile(ToolDir(c, node, tool) + "/commands.log");
  if (text.err) return out;
  std::istringstream lines(text.value);
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions drops a line that is not a whole JSON object, such as one read
    // while it is still being appended.
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

base::Result<json> Emulator(Cluster& c, int node, const json& request) {
  auto answer = standin::nodebox::ControlCall(c.node(node).EmulatorSocket(), request);
  if (answer.err) return answer;
  // An answer that arrived but lacks a true "ok" becomes an error, so callers need to test err
  // alone.
  if (!answer.value.value("ok", false)) {
    return {json(), base::NewError("emulator: " + answer.value.dump())};
  }
  return answer;
}

bool WaitFor(const std::function<bool()>& f, std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try after the deadline, so a zero bound still tests once and a condition met during
  // the final sleep counts. A slow `f` is not interrupted and can overrun the bound.
  return f();
}

// The invariants are checked even when the settle wait fails, and both errors are joined, so a
// timeout does not hide a broken invariant.
base::Error CheckAndSettle(Cluster& c, std::chrono::nanoseconds bound) {
  auto settled = c.Settled(bound);
  auto broken = c.CheckInvariants();
  if (settled && broken) {
    return base::NewError(base::ErrText(settled) + "\n" + base::ErrText(broken));
  }
  return settled ? settled : broken;
}

base::Result<Seeded> SeedImplicit(Cluster& c, const std::string& name, int volumes) {
  Seeded s;
  std::vector<int> nodes;
  for (int i = 1; i <= c.size(); i++) nodes.push_back(i);
  auto group = CreateGroup(c, name, "implicit", nodes);
  if (group.err) return {s, group.err};
  s.group = group.value;
  for (int i = 0; i < volumes; i++) {
    // Preferred nodes count from 1: six volumes on three nodes get 1, 2, 3, 1, 2, 3.
    auto id = AddVolume(c, s, base::Sprintf("%s-%d", name, i), i % c.size() + 1);
    if (id.err) return {s, id.err};
  }
  return {s, nullptr};
}

base::Error SeedAndSettle(Cluster& c, const std::string& group, int volumes, Seeded& s) {
  auto seeded = SeedImplicit(c, group, volumes);
  if (seeded.err) return seeded.err;
  // Stored before the waits, so `s` already names the volumes when a wait fails; a failed seeding
  // leaves `s` untouched.
  s = seeded.value;
  if (auto err = WaitPreferred(c, s)) return base::Wrap(err, "initial assignment");
  if (auto err = CheckAndSettle(c)) return base::Wrap(err, "initial assignment");
  return nullptr;
}

base::Result<std::string> AddVolume(Cluster& c, Seeded& s, const std::string& name, int preferred) {
  auto id = CreateVolume(c, name);
  if (id.err) return id;
  // The LUN number is used up even if the attach fails. The id and its preferred node are added
  // together after success, which keeps the two vectors the same length; WaitPreferred pairs them
  // by index.
  if (auto err = Attach(c, s.group, id.value, s.next_lun++, preferred)) return {"", err};
  s.volumes.push_back(id.value);
  s.preferred.push_back(preferred);
  return id;
}

std::map<std::string, int> AOMap(Cluster& c, const Seeded& s) {
  std::map<std::string, int> out;
  // Starting each volume at 0 keeps the full set of keys in the answer, so a failed dump or a
  // missing or undecodable record reads as "no path", not as a volume left out.
  for (const auto& v : s.volumes) out[v] = 0;
  // One read of the store for all: a read per volume is slow at a thousand.
  auto store = c.Dump("/tcm/");
  if (store.err) return out;
  std::map<std::string, std::map<std::string, int>> nodes_of;  // group -> port group -> node
  auto node_of = [&](const std::string& group, const std::string& tpg) {
    // `fresh` is true on the first lookup of a group, so its node records are parsed once and
    // later volumes of that group reuse the names, even if none were found.
    auto [it, fresh] = nodes_of.try_emplace(group);
    for (int i = 1; fresh && i <= c.size(); i++) {
      auto rec = store.value.find("/tcm/tg/" + group + "/nodes/" + c.node(i).id());
      if (rec == store.value.end()) continue;
      json j = json::parse(rec->second, nullptr, false);
      if (j.is_object() && j.contains("Ind") && j["Ind"].is_number_integer()) {
        it->second.try_emplace(core::TPGName(j["Ind"].get<uint64_t>()), i);
      }
    }
    auto n = it->second.find(tpg);
    return n == it->second.end() ? 0 : n->second;
  };
  for (auto& [id, node] : out) {
    auto rec = store.value.find(std::string(core::VolumesPrefix) + id);
    if (rec == store.value.end()) continue;
    core::Volume v;
    if (v.FromData(rec->second, 0)) continue;
    // Trying nodes in ascending order makes the answer definite when a record has several
    // active/optimized groups: with nodes 2 and 3 both named, the result is 2.
    for (int i = 1; i <= c.size() && node == 0; i++) {
      for (const auto& [name, tpg] : v.TPGS) {
        if (tpg.AccessState == core::ActiveOptimized && node_of(v.TargetGroup, name) == i) node = i;
      }
    }
  }
  return out;
}

namespace {

std::string Describe(const std::map<std::string, int>& ao) {
  std::string out;
  for (const auto& [v, n] : ao) out += base::Sprintf(" %s:n%d", v, n);
  return out;
}

}  // namespace

base::Error WaitPreferred(Cluster& c, const Seeded& s, std::chrono::nanoseconds bound) {
  // Kept outside the lambda so the error describes the map of the last poll, the one that failed.
  std::map<std::string, int> ao;
  bool ok = WaitFor(
      [&] {
        ao = AOMap(c, s);
        for (size_t i = 0; i < s.volumes.size(); i++) {
          if (ao[s.volumes[i]] != s.preferred[i]) return false;
        }
        return true;
      },
      bound);
  if (ok) return nullptr;
  // Only the volumes that are not, with where they should be: at 1,000 volumes the whole map
  // hides them.
  std::string off;
  for (size_t i = 0; i < s.volumes.size(); i++) {
    const int have = ao[s.volumes[i]];
    if (have != s.preferred[i]) {
      off += base::Sprintf(" %s: want n%d, have %s;", s.volumes[i], s.preferred[i],
                           have ? base::Sprintf("n%d", have) : std::string("none"));
    }
  }
  return base::NewError("not on their preferred nodes:" + off);
}

base::Error WaitAOAmong(Cluster& c, const Seeded& s, const std::vector<int>& allowed,
                        std::chrono::nanoseconds bound) {
  std::map<std::string, int> ao;
  bool ok = WaitFor(
      [&] {
        ao = AOMap(c, s);
        // A volume without a path has node 0, which fails the wait unless 0 is in `allowed`.
        for (const auto& [v, n] : ao) {
          if (std::find(allowed.begin(), allowed.end(), n) == allowed.end()) return false;
        }
        return true;
      },
      bound);
  return ok ? nullptr : base::NewError("active/optimized paths not where expected:" + Describe(ao));
}

std::string BoxFile(Cluster& c, int node, const std::string& path) {
  auto text = base::ReadFile(c.node(node).HostPath(path));
  return text.err ? "" : text.value;
}

}  // namespace e2e::faults
