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
#include <string>
#include <vector>

#include "base/sprintf.h"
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
    Say(base::Sprintf("%s: refused, code %d: %v", what, core::Err2ExitCode(err), err));
  }
}

int Fail(const char* what, const base::Error& err) {
  Say(base::Sprintf("%s failed: %v", what, err));
  return 1;
}

void ShowStore(core::Engine& eng) {
  auto [kvs, err] = eng.GetWithPrefix("/tcm/");
  if (err) {
    Say(base::Sprintf("listing /tcm/ failed: %v", err));
    return;
  }
  Say(base::Sprintf("keys under /tcm/ (%d):", kvs.size()));
  for (const auto& kv : kvs) {
    // LUN keys end in the LUN number as one character (NUL for LUN 0): show it quoted.
    std::string value = kv->Value.size() > 70 ? kv->Value.substr(0, 67) + "..." : kv->Value;
    Say(base::Sprintf("  %q gen %d  %s", kv->Key, kv->Generation, value));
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
  ShowStore(*eng);

  // Read the whole tree back from the flat listing.
  auto [tv, rerr] = kvio.GetTargetGroupAndVolumes(group->Id);
  if (rerr) return Fail("read back", rerr);
  Say(base::Sprintf("read back: group %s, mode %d, %d nodes", tv.Group->Name, tv.Group->Mode,
                    tv.Group->Nodes.size()));
  for (const auto& node : tv.Group->Nodes) {
    Say(base::Sprintf("  node %s index %d: %d target(s), %d LUN(s)", node->NodeId, node->Ind,
                      node->Targets.size(), node->Luns.size()));
  }
  for (const auto& [id, v] : tv.Volumes) {
    if (!v) continue;
    std::string states;
    for (const auto& [name, tpg] : v->TPGS) {
      states += base::Sprintf(" %s=%d%s", name, tpg.AccessState, tpg.Preferred ? "*" : "");
    }
    Say(base::Sprintf("  volume %s epoch %d port groups:%s", v->Name, v->Epoch, states));
  }

  // Refusals: each leaves the store as it was.
  {
    auto [copy, err] = kvio.GetTargetGroup(group->Id);
    if (err) return Fail("read", err);
    core::Volume other = core::NewVolumeWithSerial();
    other.Name = "vol2";
    Outcome("attach another volume as LUN 0", copy->AttachVolume(other, 0, kNodes[1]));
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
    Outcome(base::Sprintf("add node number %d", added + 1).c_str(), add_err);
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
    Outcome("turn on ACL (second copy, read before the start)",
            kvio.PutTargetGroup(*second, nullptr, nullptr));
  }

  eng->Stop();
  Say("session stopped");
  return 0;
}
