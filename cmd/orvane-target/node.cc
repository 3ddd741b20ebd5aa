// Node commands and the graceful release of a node's active/optimized paths.
#include <chrono>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/sprintf.h"
#include "base/test_hook.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/helpers.h"
#include "pkg/balancer/least_loaded.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace cmd::orvane_target {

namespace {

// The raw pointers stay valid only while `all` lives. Moving a Selection is fine, because the list
// holds the groups by pointer and the groups themselves do not move.
struct Selection {
  std::vector<core::TargetGroup*> selected;  // in store order, pointing into `all`
  core::TargetGroupsList all;
};

// The groups the selector names ("any": every group with the node), and all groups.
base::Result<Selection> TgsWithNode(Invocation& inv, const std::string& selector,
                                    const std::string& node_id) {
  Selection s;
  auto [groups, err] = inv.env.kvio->GetTargetGroups();
  if (err) return {{}, err};
  s.all = std::move(groups);
  // With "any", a node that is in no group gives an empty selection and no error, whereas a named
  // group without the node is NotExist.
  if (selector == "any") {
    for (const auto& g : s.all) {
      if (g->FindNodeById(node_id) != nullptr) s.selected.push_back(g.get());
    }
    return {std::move(s), nullptr};
  }
  for (const auto& g : s.all) {
    if (g->Id != selector) continue;
    if (g->FindNodeById(node_id) == nullptr) {
      return {{}, core::ErrorfWithCode(core::ExitCode::NotExist,
                                       "Node with id %s doesn't exists in TG %s", node_id,
                                       selector)};
    }
    s.selected.push_back(g.get());
    return {std::move(s), nullptr};
  }
  return {{}, core::ErrorfWithCode(core::ExitCode::NotExist, "TG %s does not exist", selector)};
}

// Compares addresses, not ids, so `node` must come from this same group object. The returned
// pointers are borrowed from the group.
std::vector<core::Node*> NodesWithout(const core::TargetGroup& group, const core::Node* node) {
  std::vector<core::Node*> out;
  for (const auto& n : group.Nodes) {
    if (n.get() != node) out.push_back(n.get());
  }
  return out;
}

// Whether the volume's path on the node has left it: its port group there is gone or no longer
// active/optimized.
bool Moved(const core::Volume& volume, const std::vector<core::TargetGroup*>& selected,
           const std::string& node_id) {
  for (const core::TargetGroup* g : selected) {
    if (g->Id != volume.TargetGroup) continue;
    const core::Node* node = g->FindNodeById(node_id);
    if (node == nullptr) continue;
    const core::TargetPortGroup* tpg = volume.GetTPG(node->GetNodeTPG());
    return tpg == nullptr || tpg->AccessState != core::ActiveOptimized;
  }
  // No selected group matches the volume, or the node is not in it: this counts as not moved, so a
  // caller that waits goes on until its deadline.
  return false;
}

}  // namespace

// Moves the preferred marks of the node's active/optimized paths in explicit groups to the
// least loaded peer and waits until every such path has left the node.
base::Error NodeDisablePrepare(Invocation& inv, const std::vector<core::TargetGroup*>& selected,
                               const std::string& node_id, const core::TargetGroupsList& all,
                               std::chrono::seconds timeout) {
  Env& env = inv.env;
  auto [volumes, err] = env.kvio->GetVolumesMap();
  if (err) return err;
  std::vector<std::string> wait_for;
  std::vector<core::KVer*> changed;
  for (core::TargetGroup* g : selected) {
    // Groups in another mode are neither changed nor waited for.
    if (g->Mode != core::Explicit) continue;
    core::Node* node = g->FindNodeById(node_id);
    if (node == nullptr) continue;
    for (const auto& lun : node->Luns) {
      auto it = volumes.find(lun->VolumeID);
      if (it == volumes.end() || it->second == nullptr) continue;
      core::Volume& volume = *it->second;
      const core::TargetPortGroup* tpg = volume.GetTPG(lun->TPGName);
      if (tpg == nullptr || tpg->AccessState != core::ActiveOptimized) continue;
      // Each active/optimized path is waited for, even when its preferred mark is already
      // elsewhere and there is nothing to change below.
      wait_for.push_back(volume.VolumeID);
      if (!tpg->Preferred) continue;
      // Candidates are the other nodes of this group, while the load is judged with all groups and
      // with the volumes as changed so far in this loop.
      core::Node* peer = balancer::ChooseLeastLoaded(NodesWithout(*g, node), all, volumes);
      // This return comes before the write below, so marks set for earlier volumes exist only in
      // memory and are dropped.
      if (peer == nullptr) {
        return core::ErrorfWithCode(core::ExitCode::ObjectInUse,
                                    "Target group(%s) has not enough hosts for graceful node "
                                    "release",
                                    g->Id);
      }
      volume.SetPreferred(peer->GetNodeTPG());
      changed.push_back(&volume);
    }
  }
  if (wait_for.empty()) return nullptr;
  // All marks go out in one call after the loop. The pointers in `changed` lead into `volumes`,
  // which must outlive it.
  if (auto perr = env.engine->MultiPut(changed, {core::FilterDirty})) return perr;

  base::Clock& clock = env.clock != nullptr ? *env.clock : base::SystemClock();
  // One deadline covers all volumes together: with a timeout of 30 seconds and five volumes the
  // whole wait lasts 30 seconds, not 150.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout, clock);
  // Results travel without a buffer; the tasks outlive an early return (the process ends soon
  // after), so everything they touch is theirs or shared.
  auto results = std::make_shared<base::Chan<base::Error>>(0);
  // Only the pointers are copied. The groups remain the caller's and are read by several threads
  // at once, so nothing may change or free them before the joins below.
  auto shared_groups = std::make_shared<std::vector<core::TargetGroup*>>(selected);
  std::vector<std::thread> tasks;
  for (const auto& id : wait_for) {
    tasks.emplace_back([engine = env.engine, ctx = ctx, results, shared_groups, node_id, id] {
      // Each task watches its own Volume. The predicate ignores its argument and looks at this
      // object, so it depends on the watch loading each new state into it.
      core::Volume volume;
      volume.VolumeID = id;
      base::Error e = engine->WatchUntil(ctx, volume, [&](core::KVer&) {
        if (!Moved(volume, *shared_groups, node_id)) return false;
        core::Log().Infof("Volume(%s) is transferred from node(%s)", id, node_id);
        return true;
      });
      (void)results->Send(std::move(e), base::Background());
    });
  }
  base::Error first;
  size_t got = 0;
  // Each task sends exactly one result over an unbuffered channel, so there must be one receive
  // per task or a sender would block and its join never return. With three tasks and an error in
  // the second result, `got` is 1 and the loop below receives the one that is left.
  for (; got < tasks.size(); got++) {
    auto r = results->Recv();
    if (r.value && *r.value) {
      first = *r.value;
      break;
    }
  }
  if (first) {
    cancel();
    // Let the remaining tasks end on the cancelled context before their state goes away.
    for (size_t i = got + 1; i < tasks.size(); i++) (void)results->Recv();
  }
  // Needed on both paths: destroying a thread that is still joinable terminates the process.
  for (auto& t : tasks) t.join();
  if (first) {
    // An expired deadline gets the Timeout exit code; other errors pass unchanged. The preferred
    // marks written earlier stay in the store in both cases.
    if (base::Is(first, base::ErrDeadlineExceeded)) {
      return core::ErrorWithCode(core::ExitCode::Timeout, "Operation timed out");
    }
    return first;
  }
  return nullptr;
}

base::Error NodeSet(Invocation& inv) {
  const Options& o = inv.opts;
  const std::string& node_id = o.Text("node");
  auto [sel, err] = TgsWithNode(inv, o.Text("tg"), node_id);
  if (err) return err;
  const bool enable = o.Bool("enable");
  const bool force = o.Bool("force");
  if (!enable && !force) {
    // Runs once, outside the retry, so that a lost write does not move the marks and wait all over
    // again. Enabling and a forced disable skip it.
    if (auto rerr = NodeDisablePrepare(inv, sel.selected, node_id, sel.all,
                                       std::chrono::seconds(o.Int("release-timeout")))) {
      return rerr;
    }
  }
  // The first try uses the selection read above. After a lost write that copy is outdated, so
  // later tries read the groups again, which can also fail if the node has gone meanwhile.
  bool first = true;
  return RetryLostWrite(
      inv.env,
      base::Sprintf("Node %s: its target groups changed while it was being %s", node_id,
                    enable ? "enabled" : "disabled"),
      [&]() -> base::Error {
        if (!first) {
          auto [again, aerr] = TgsWithNode(inv, o.Text("tg"), node_id);
          if (aerr) return aerr;
          sel = std::move(again);
        }
        first = false;
        // Read inside every try because the release above and the monitors change volume states;
        // an older map would carry outdated states into the write.
        auto [volumes, verr] = inv.env.kvio->GetVolumesMap();
        if (verr) return verr;
        for (core::TargetGroup* g : sel.selected) {
          // The lookup cannot give null here, since TgsWithNode selects only groups that hold the
          // node.
          if (auto eerr = g->EnableNode(g->FindNodeById(node_id), enable, force, volumes)) {
            return eerr;
          }
        }
        ORV_TEST_HOOK("tool.write");
        // All selected groups go into one call after every EnableNode succeeded, so an error in a
        // later group leaves the earlier ones unwritten.
        return inv.env.kvio->PutTargetGroups(sel.selected, &volumes, nullptr);
      });
}

// Builds the node, its targets and its LUNs in memory and stores the group with its volumes in the
// single put at the end, so a step that fails before it leaves the stored group as it was.
base::Error NodeAdd(Invocation& inv) {
  const Options& o = inv.opts;
  Env& env = inv.env;
  const std::string& node_id = o.Text("node");
  auto [group, err] = ReadTargetGroup(env, o.Text("tg"));
  if (err) return err;
  auto [ids, ierr] = env.kvio->GetTargetsIDsWithGC();
  if (ierr) return ierr;
  // The node takes an id of its own from the set. AddTargetToGroup gets the same set, and the
  // final put receives it with the ids taken.
  auto [node, nerr] = core::NewNode(node_id, ids->GenTargetId());
  if (nerr) return nerr;
  if (auto aerr = group->AddNode(std::move(node))) return aerr;
  // AddNode took ownership of the node, so the moved-from `node` is of no use and the pointer is
  // looked up in the group.
  core::Node* added = group->FindNodeById(node_id);

  // Without piped input and without a file the node comes without targets; a named file that
  // cannot be read fails the command.
  auto [data, rerr] = ReadJSON(o.Text("targets"), inv.in);
  if (rerr && !o.Text("targets").empty()) return rerr;
  if (!rerr) {
    auto [targets, derr] = DecodeTargets(data);
    if (derr) return derr;
    // The portals of all targets are checked before the first target is added.
    for (const auto& t : targets) {
      for (const auto& p : t.Portals) {
        if (auto perr = CheckPortal(p)) return perr;
      }
    }
    for (auto& t : targets) {
      if (t.NodeId != node_id) {
        return core::ErrorWithCode(core::ExitCode::InvParams,
                                   "Invalid JSON: target.NodeId != nodeId");
      }
      if (auto terr = AddTargetToGroup(*group, *ids, t)) return terr;
    }
  }

  auto [volumes, verr] = env.kvio->GetVolumesMap();
  if (verr) return verr;
  // The new node must offer each volume the group already maps, under the same LUN number as the
  // group's map gives it. A mapped volume without a record fails the command.
  for (const auto& [volume_id, lun_id] : group->GetVols2LunsMap()) {
    auto it = volumes.find(volume_id);
    if (it == volumes.end() || it->second == nullptr) {
      return base::NewError(base::Sprintf("Can't find attached volume %s", volume_id));
    }
    if (auto lerr = added->CreateLun(*it->second, lun_id)) return lerr;
  }
  // Passes the flag the node already has, so this does not switch it. It comes after the loop so
  // that the call sees the node with all its LUNs.
  if (auto eerr = group->EnableNode(added, added->Enabled, false, volumes)) return eerr;
  return env.kvio->PutTargetGroup(*group, &volumes, ids.get());
}

// Works in two steps, each with its own retry: first the node is removed, then its port ids are
// freed. Freed the other way round, an id could be given to a new target while the stored node
// still used it.
base::Error NodeDel(Invocation& inv) {
  const Options& o = inv.opts;
  Env& env = inv.env;
  const std::string& node_id = o.Text("node");
  std::vector<uint16_t> freed;
  auto remove = [&]() -> base::Error {
    auto [sel, err] = TgsWithNode(inv, o.Text("tg"), node_id);
    if (err) return err;
    auto [ids, ierr] = env.kvio->GetTargetsIDs();
    if (ierr) return ierr;
    auto [volumes, verr] = env.kvio->GetVolumesMap();
    if (verr) return verr;
    // A retry starts from an empty list; otherwise the ids collected by the lost try would be in
    // it twice, or ids would stay that the node no longer has.
    freed.clear();
    for (core::TargetGroup* g : sel.selected) {
      // The paths are worked out from the volumes just read and before DelNode, which gets no
      // volumes itself and may refuse the node.
      g->CalculateActivePaths(volumes);
      if (auto derr = g->DelNode(node_id)) return derr;
      // The node must still be found after DelNode: its ids are read here, and the write below
      // deals with the deleted entries.
      const core::Node* node = g->FindNodeById(node_id);
      // A node gives back its own id and one per target, so a node with two targets frees three.
      freed.push_back(node->RRTPI);
      for (const auto& t : node->Targets) freed.push_back(t->RTPI);
    }
    ORV_TEST_HOOK("tool.write");
    return env.kvio->TargetGroupsFilterDeleted(sel.selected, nullptr);
  };
  if (auto err = RetryLostWrite(
          env,
          base::Sprintf("Node %s: its target groups changed while it was being deleted", node_id),
          remove)) {
    return err;
  }
  // The node is already gone at this point, so the message for a failure says so and names only
  // the freeing of the ids.
  return FreeTargetIds(
      env,
      base::Sprintf("Node %s deleted; the port id set changed while its ids were freed", node_id),
      freed);
}

}  // namespace cmd::orvane_target
