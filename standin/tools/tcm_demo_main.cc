// Shows the configuration records of the system in the cluster's key-value store: a target group
// with three nodes, a target on each, an initiator allowed to see LUN 0, and a volume attached to
// every node, written in one multi-key write; read back into the group's tree; and the store's
// and the model's refusals (a second LUN 0, a ninth node, a write that lost a generation race).
//
//   orvane-demo-tcm --config-root DIR --host-id FILE --config FILE
//
// DIR holds "<cluster>/mds.list" for the stand-in storage library in place of
// "/etc/orvane/clusters".
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "pkg/core/codec.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/kvio.h"
#include "pkg/core/target_group.h"
#include "standin/tools/demo_node.h"

namespace {

const char* const kNodes[] = {"00000000000000a1", "00000000000000a2", "00000000000000a3"};
constexpr char kInitiator[] = "iqn.1993-08.org.debian:01:host1";

void Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The outcome of a step, with the exit code the tool would end with.
void Outcome(const char* what, const base::Error& err) {
  if (!err) {
    Say(base::Sprintf("%s: ok", what));
  } else {
    Say(base::Sprintf("%s: failed (exit code %d): %v", what, core::Err2ExitCode(err), err));
  }
}

// A step the model or the store must refuse.
void Refused(const char* what, const base::Error& err) {
  if (!err) {
    Say(base::Sprintf("%s: accepted, but it should have been refused", what));
  } else {
    Say(base::Sprintf("%s: refused, as expected (exit code %d): %v", what, core::Err2ExitCode(err),
                      err));
  }
}

int Fail(const char* what, const base::Error& err) {
  Say(base::Sprintf("%s failed: %v", what, err));
  return 1;
}

// The ALUA states and modes in the words of the tool's options and listings.
std::string StateName(core::AluaAccessState s) {
  switch (s) {
    case core::ActiveOptimized:
      return "Active/Optimized";
    case core::ActiveNonOptimized:
      return "Active/NonOptimized";
    case core::Standby:
      return "Standby";
    case core::Unavailable:
      return "Unavailable";
    case core::Offline:
      return "Offline";
    case core::Transitioning:
      return "Transitioning";
  }
  return base::Sprintf("state %d", static_cast<int>(s));
}

std::string ModeName(core::AluaMode m) {
  switch (m) {
    case core::Explicit:
      return "explicit";
    case core::ImplicitAP:
      return "implicit, active/passive";
    case core::ImplicitAA:
      return "implicit, active/active";
  }
  return base::Sprintf("mode %d", static_cast<int>(m));
}

// What a stored record is, from its key and value.
std::string Describe(const std::vector<std::string>& parts, const core::Json& v) {
  auto text = [&](const char* k) {
    if (!v.contains(k)) return std::string("?");
    return v[k].is_string() ? v[k].get<std::string>() : v[k].dump();
  };
  // parts: "tcm", "tg"|"vols", id, then the kind and its elements.
  if (parts[1] == "vols") {
    return "volume " + text("Name") + ", " + text("Size") + " bytes, epoch " + text("Epoch");
  }
  if (parts.size() == 3) return "target group " + text("Name") + ", running: " + text("Running");
  const std::string& kind = parts[3];
  if (kind == "nodes") {
    return "member node, index " + text("Ind") + ", " + text("NodeState") +
           ", enabled: " + text("Enabled");
  }
  if (kind == "targets") return "target on node " + parts[4] + ", RTPI " + text("RTPI");
  if (kind == "luns") return "LUN " + text("Id") + " of node " + parts[4];
  if (kind == "initiators") return "initiator " + text("Alias");
  return "record";
}

void ShowStore(core::Engine& eng, const std::string& group_id) {
  auto [kvs, err] = eng.GetWithPrefix("/tcm/");
  if (err) {
    Say(base::Sprintf("listing /tcm/ failed: %v", err));
    return;
  }
  Say(base::Sprintf("the store holds %d records under /tcm/ (G is the group's id %s;", kvs.size(),
                    group_id));
  Say("a LUN's key ends in the LUN number as one byte, shown {n}):");
  for (const auto& kv : kvs) {
    std::vector<std::string> parts;
    for (size_t at = 1, next; at <= kv->Key.size(); at = next + 1) {
      next = kv->Key.find('/', at);
      if (next == std::string::npos) next = kv->Key.size();
      parts.push_back(kv->Key.substr(at, next - at));
    }
    std::string shown;
    for (size_t i = 0; i < parts.size(); i++) {
      std::string p = parts[i] == group_id ? "G" : parts[i];
      if (i == 5 && parts[3] == "luns" && p.size() == 1) {
        p = base::Sprintf("{%d}", static_cast<unsigned char>(p[0]));
      }
      shown += "/" + p;
    }
    auto [value, perr] = core::codec::Parse(kv->Value);
    const std::string what = perr || parts.size() < 3 ? "record" : Describe(parts, value);
    Say(base::Sprintf("  %s\n      %s", shown, what));
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto eng = standin::tools::OpenDemoSession(argc, argv, "orvane-demo-tcm.log");
  if (!eng) return 2;
  if (auto err = eng->Start()) return Fail("start", err);
  core::KVIO kvio(eng.get());

  // The group, its nodes, one target per node and one initiator, as the tool would build them.
  auto [group, gerr] = core::NewTargetGroup("tg1", "ISCSI", core::ImplicitAP, true);
  if (gerr) return Fail("new target group", gerr);
  for (int i = 0; i < 3; i++) {
    auto [node, nerr] = core::NewNode(kNodes[i], 0);
    if (nerr) return Fail("new node", nerr);
    if (auto err = group->AddNode(std::move(node))) return Fail("add node", err);
    std::vector<core::Portal> portals{{base::Sprintf("127.0.0.%d", i + 1), 0}};
    auto [target, terr] =
        core::NewTarget(base::Sprintf("iqn.2026-12.io.orvane:tg1-%d", i + 1),
                        static_cast<uint16_t>(i + 1), kNodes[i], "ISCSI", portals);
    if (terr) return Fail("new target", terr);
    if (auto err = group->AddTarget(std::move(target))) return Fail("add target", err);
  }
  auto [initiator, ierr] = core::NewInitiator(kInitiator, "host1", "ISCSI");
  if (ierr) return Fail("new initiator", ierr);
  if (auto err = group->AddInitiator(std::move(initiator))) return Fail("add initiator", err);
  Outcome(base::Sprintf("write group %s (id %s) with 3 nodes, 3 targets, 1 initiator", group->Name,
                        group->Id)
              .c_str(),
          kvio.PutTargetGroup(*group, nullptr, nullptr));

  // Attach: a LUN on every node, the view, and the volume record, in one multi-key write.
  core::Volume vol = core::NewVolumeWithSerial();
  vol.Name = "vol1";
  vol.Size = int64_t{10} << 30;
  if (auto err = group->AttachVolume(vol, 0, kNodes[0])) return Fail("attach", err);
  if (auto err = group->AddView(kInitiator, 0, 0)) return Fail("view", err);
  Outcome(base::Sprintf("attach volume %s as LUN 0, preferred node %s", vol.VolumeID, kNodes[0])
              .c_str(),
          kvio.AttachVolume(*group, vol));
  ShowStore(*eng, group->Id);

  // Read the whole tree back from the flat listing.
  auto [tv, rerr] = kvio.GetTargetGroupAndVolumes(group->Id);
  if (rerr) return Fail("read back", rerr);
  Say(base::Sprintf("read back as one tree: group %s (%s), %d nodes", tv.Group->Name,
                    ModeName(tv.Group->Mode), tv.Group->Nodes.size()));
  for (const auto& node : tv.Group->Nodes) {
    Say(base::Sprintf("  node %s index %d: %d target(s), %d LUN(s)", node->NodeId, node->Ind,
                      node->Targets.size(), node->Luns.size()));
  }
  // One port group per possible node index; those of the group's nodes are named.
  std::map<std::string, std::string> tpg_node;
  for (const auto& node : tv.Group->Nodes) {
    tpg_node[base::Sprintf("orvane_tpg_%d", node->Ind)] = node->NodeId;
  }
  for (const auto& [id, v] : tv.Volumes) {
    if (!v) continue;
    Say(base::Sprintf("  volume %s (epoch %d), no active path until a manager names one:", v->Name,
                      v->Epoch));
    std::string unused;
    for (const auto& [name, tpg] : v->TPGS) {
      auto it = tpg_node.find(name);
      if (it == tpg_node.end()) {
        unused += (unused.empty() ? "" : ", ") + name;
        continue;
      }
      Say(base::Sprintf("    %s (node %s): %s%s", name, it->second, StateName(tpg.AccessState),
                        tpg.Preferred ? ", preferred" : ""));
    }
    if (!unused.empty()) Say("    " + unused + " (no node in the group): Offline");
  }

  // Refusals: each leaves the store as it was.
  {
    auto [copy, err] = kvio.GetTargetGroup(group->Id);
    if (err) return Fail("read", err);
    core::Volume other = core::NewVolumeWithSerial();
    other.Name = "vol2";
    Refused("attach another volume as LUN 0", copy->AttachVolume(other, 0, kNodes[1]));
  }
  {
    auto [copy, err] = kvio.GetTargetGroup(group->Id);
    if (err) return Fail("read", err);
    base::Error add_err;
    int added = 3;
    while (!add_err) {
      auto [node, nerr] = core::NewNode(base::Sprintf("00000000000000b%d", added), 0);
      if (nerr) return Fail("new node", nerr);
      add_err = copy->AddNode(std::move(node));
      if (!add_err) added++;
    }
    Refused(base::Sprintf("add node number %d (a group has at most 8)", added + 1).c_str(),
            add_err);
  }
  {
    auto [first, err1] = kvio.GetTargetGroup(group->Id);
    auto [second, err2] = kvio.GetTargetGroup(group->Id);
    if (err1 || err2) return Fail("read", err1 ? err1 : err2);
    first->Running = true;
    first->SetState(core::ItemState::Dirty);
    second->ACL = true;
    second->SetState(core::ItemState::Dirty);
    Outcome("start the group (first copy)", kvio.PutTargetGroup(*first, nullptr, nullptr));
    Refused("turn on ACL (second copy, read before the start)",
            kvio.PutTargetGroup(*second, nullptr, nullptr));
  }

  eng->Stop();
  Say("session stopped");
  return 0;
}
