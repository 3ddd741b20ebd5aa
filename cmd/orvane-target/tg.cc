// Target-group commands.
#include <cctype>
#include <functional>
#include <ostream>

#include "base/sprintf.h"
#include "base/test_hook.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/helpers.h"
#include "cmd/orvane-target/print.h"
#include "pkg/balancer/least_loaded.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"

namespace cmd::orvane_target {

namespace {

// The cast to unsigned char is needed: tolower is undefined for a negative char, which bytes above
// 127 are where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the group, lets `change` edit it and writes the group record alone, conditional on the
// generation it was read with; read and changed again when another program's write came first.
// `change` answers whether there is anything to write.
base::Error ChangeGroupRecord(Invocation& inv, const std::string& id, const std::string& while_,
                              const std::function<base::Result<bool>(core::TargetGroup&)>& change) {
  // Each attempt reads the group anew, so `change` has to be repeatable: it runs once per attempt,
  // each time on a fresh copy, and must not count on what an earlier run did to the group.
  return RetryLostWrite(inv.env,
                        base::Sprintf("Target Group(%s): the group changed while %s", id, while_),
                        [&]() -> base::Error {
                          auto [group, err] = ReadTargetGroup(inv.env, id);
                          if (err) return err;
                          auto [write, cerr] = change(*group);
                          // With nothing to write and no error, cerr is null, so the command
                          // succeeds without touching the store.
                          if (cerr || !write) return cerr;
                          ORV_TEST_HOOK("tool.write");
                          return inv.env.engine->Put(*group);
                        });
}

}  // namespace

// Turns the --mode text into an ALUA mode. active_active matters for "implicit" only: with it the
// result is ImplicitAA, without it ImplicitAP. The text is matched exactly, so "Explicit" is
// refused. The mode returned beside an error is a filler; callers check the error first.
base::Result<core::AluaMode> ParseModeFlag(const std::string& mode, bool active_active) {
  if (mode == "explicit") return {core::Explicit, nullptr};
  if (mode == "implicit") return {active_active ? core::ImplicitAA : core::ImplicitAP, nullptr};
  return {core::Explicit, core::ErrorWithCode(core::ExitCode::InvParams, "Unknown mode")};
}

// Checks a portal given by the operator before it gets into a record. The portal itself is not
// changed, so a port of 0 passes and stays 0 in what the caller stores. An empty address passes
// too, as there is no character to refuse.
base::Error CheckPortal(const core::Portal& portal) {
  // Taken as unsigned char because isspace and iscntrl are undefined for negative values.
  for (unsigned char c : portal.Addr) {
    if (std::isspace(c) || std::iscntrl(c) || c == '/') {
      return core::ErrorfWithCode(core::ExitCode::InvParams, "Invalid portal address %q",
                                  portal.Addr);
    }
  }
  // Port 0 is judged as 3260, the usual iSCSI port. So 0 and 65535 pass, while -1 and 65536 are
  // refused; the message shows the port as it was given.
  const int64_t port = portal.Port == 0 ? 3260 : portal.Port;
  if (port < 1 || port > 65535) {
    return core::ErrorfWithCode(core::ExitCode::InvParams, "Invalid portal port %d", portal.Port);
  }
  return nullptr;
}

// Looks the WWN up in every group given, in lower case, while the error repeats the operator's own
// spelling. The answer is only as fresh as `groups`, so callers read the list shortly before, and
// CreateTargetGroup does so again on each attempt.
base::Error CheckTargetUnique(const core::TargetGroupsList& groups, const std::string& wwn) {
  const std::string lowered = Lower(wwn);
  for (const auto& g : groups) {
    if (g->FindTargetByWWN(lowered) != nullptr) {
      return core::ErrorfWithCode(core::ExitCode::InvParams,
                                  "Target %s already attached to Target Group %s", wwn, g->Id);
    }
  }
  return nullptr;
}

// Decodes the list of targets for a new group. A JSON null counts as an empty list, which makes a
// group without targets; text that does not parse or does not fit TargetInput gives an error and
// no targets.
base::Result<std::vector<TargetInput>> DecodeTargets(const std::string& data) {
  std::vector<TargetInput> targets;
  auto [j, err] = core::codec::Parse(data);
  if (err) return {{}, err};
  if (j.is_null()) return {{}, nullptr};
  if (auto derr = core::codec::FromJson(j, &targets, "")) return {{}, derr};
  return {std::move(targets), nullptr};
}

// The JSON names of TargetInput's fields. The table is built once and shared; a new field has to
// be added here as well to be read from the input.
const std::vector<core::codec::Field<TargetInput>>& TargetInput::Schema() {
  static const std::vector<core::codec::Field<TargetInput>> fields = {
      core::codec::Member<TargetInput>("WWN", &TargetInput::WWN),
      core::codec::Member<TargetInput>("NodeId", &TargetInput::NodeId),
      core::codec::Member<TargetInput>("Portals", &TargetInput::Portals),
  };
  return fields;
}

// Builds the target with the next id of the set and moves it into the group. The id is taken even
// when NewTarget or AddTarget then fails, but only in memory: callers must drop `ids` on an error
// and save it together with the group on success.
base::Error AddTargetToGroup(core::TargetGroup& group, core::TargetIDs& ids, TargetInput& t) {
  auto [target, err] = core::NewTarget(t.WWN, ids.GenTargetId(), t.NodeId, group.Type, t.Portals);
  if (err) return err;
  return group.AddTarget(std::move(target));
}

// Creates a group with its nodes and targets in one write. What depends on the command line alone
// is checked first and once; what depends on the store is done inside `attempt`, which may run
// several times. The group built here is never stored itself: it checks the options early and
// supplies the name, mode, PR flag and id for the copy each attempt builds.
base::Error CreateTargetGroup(Invocation& inv) {
  const Options& o = inv.opts;
  Env& env = inv.env;
  auto [mode, merr] = ParseModeFlag(o.Text("mode"), o.Bool("active-active"));
  if (merr) return merr;
  // Whether a manager can be reached now decides the group's PR flag; it is asked once, so all
  // attempts agree. SetPRTargetGroup can change the flag later.
  const bool pr = IsManagerReachable(env);
  if (pr) core::Log().Infof("Enable PR support for TG %s", o.Text("name"));
  auto [group, gerr] = core::NewTargetGroup(o.Text("name"), o.Text("type"), mode, pr);
  if (gerr) return gerr;
  auto [data, rerr] = ReadJSON(o.Text("targets"), inv.in);
  if (rerr) return rerr;
  auto [targets, derr] = DecodeTargets(data);
  if (derr) return derr;
  // Outside the attempt, since the input does not change between attempts.
  for (const auto& t : targets) {
    for (const auto& p : t.Portals) {
      if (auto err = CheckPortal(p)) return err;
    }
  }
  // The port ids come from the set as it is read; a lost write takes them again from a new read.
  auto attempt = [&]() -> base::Error {
    auto [ids, ierr] = env.kvio->GetTargetsIDsWithGC();
    if (ierr) {
      // A missing id set is normal, as before the first group is created: start with an empty one.
      // Any other failure has to end the attempt, or ids in use could be handed out again.
      if (!core::IsNotExist(ierr)) return ierr;
      ids = std::make_unique<core::TargetIDs>();
    }
    auto [groups, lerr] = env.kvio->GetTargetGroups();
    if (lerr) return lerr;
    // A new group for each attempt: one filled by a lost attempt would still hold its nodes and
    // targets, with ids from the outdated set.
    auto [fresh, ferr] = core::NewTargetGroup(group->Name, o.Text("type"), group->Mode, group->PR);
    if (ferr) return ferr;
    // Keeps the id the same over all attempts, so the lost-write message and the id printed at the
    // end name the group that was stored.
    fresh->Id = group->Id;
    // Copied on purpose: AddTargetToGroup takes the target by non-const reference, and the list
    // must stay intact for the next attempt.
    for (auto t : targets) {
      if (auto err = CheckTargetUnique(groups, t.WWN)) return err;
      // A node is created when the first target naming it comes up, and it takes an id from the
      // same set as the targets. Two targets on one new node therefore use three ids: one for the
      // node, then one for each target.
      if (fresh->FindNodeById(t.NodeId) == nullptr) {
        auto [node, nerr] = core::NewNode(t.NodeId, ids->GenTargetId());
        if (nerr) return nerr;
        if (auto err = fresh->AddNode(std::move(node))) return err;
      }
      if (auto err = AddTargetToGroup(*fresh, *ids, t)) return err;
    }
    ORV_TEST_HOOK("tool.write");
    // The group and the id set go in one call, so that the ids its nodes and targets use are
    // recorded along with them.
    return env.kvio->PutTargetGroup(*fresh, nullptr, ids.get());
  };
  if (auto err = RetryLostWrite(
          env,
          base::Sprintf("The port id set changed while Target Group(%s) was created", group->Id),
          attempt)) {
    return err;
  }
  // Printed only after the write went through, so a script that reads the id can count on the
  // group having been stored.
  core::Json id = core::Json::object();
  id["Id"] = group->Id;
  PrintJson(inv.out, inv.err, {std::move(id), nullptr});
  return nullptr;
}

// Deletes a group that has no volumes attached, then frees the port ids of its nodes and targets.
// `freed` carries the ids from the attempt that succeeded to the second step.
base::Error DeleteTargetGroup(Invocation& inv) {
  Env& env = inv.env;
  const std::string& id = inv.opts.Text("id");
  std::vector<uint16_t> freed;
  auto remove = [&]() -> base::Error {
    auto [group, err] = ReadTargetGroup(env, id);
    if (err) return err;
    auto [ids, ierr] = env.kvio->GetTargetsIDs();
    if (ierr) return ierr;
    // Checked within each attempt, so a volume attached by another program between two attempts
    // still stops the delete.
    for (const auto& n : group->Nodes) {
      if (!n->Luns.empty()) {
        return core::ErrorWithCode(core::ExitCode::Attached,
                                   "Target Group contains attached volumes");
      }
    }
    // An earlier attempt that lost its write may have filled the list from an older state of the
    // group; without the clear its ids would be freed too.
    freed.clear();
    // Nodes and targets share one id set, so both kinds are collected: a node with RRTPI 3 and
    // targets with RTPI 4 and 5 gives 3, 4, 5.
    for (const auto& n : group->Nodes) {
      freed.push_back(n->RRTPI);
      for (const auto& t : n->Targets) freed.push_back(t->RTPI);
    }
    ORV_TEST_HOOK("tool.write");
    return env.kvio->DeleteTargetGroup(*group, nullptr);
  };
  // Returning here keeps the ids allocated while the group may still exist and use them.
  if (auto err = RetryLostWrite(
          env, base::Sprintf("Target Group(%s): the group changed while it was being deleted", id),
          remove)) {
    return err;
  }
  // Not atomic with the delete: ids left allocated by a failure here are reclaimed by the id
  // set's clean-up.
  return FreeTargetIds(
      env,
      base::Sprintf("Target Group(%s) deleted; the port id set changed while its ids were freed",
                    id),
      freed);
}

base::Error SetTargetGroupMode(Invocation& inv, const std::string& id, const std::string& mode_text,
                               bool active_active) {
  // Parsed before the store is touched, so a wrong mode is refused without reading the group.
  auto [mode, merr] = ParseModeFlag(mode_text, active_active);
  if (merr) return merr;
  return ChangeGroupRecord(
      inv, id, "its mode was being set", [&](core::TargetGroup& group) -> base::Result<bool> {
        // Tested on the copy that is about to be written. If the group is started between the read
        // and the write, the write is lost and the next attempt sees Running set.
        if (group.Running) {
          return {false, core::ErrorWithCode(core::ExitCode::InvParams,
                                             "Can't modify running target group")};
        }
        group.Mode = mode;
        return {true, nullptr};
      });
}

// Sets the Running flag of the record. It reports a change in any case, so starting a running
// group writes the record again.
base::Error SetTargetGroupRunning(Invocation& inv, const std::string& id, bool running) {
  return ChangeGroupRecord(inv, id, running ? "it was being started" : "it was being stopped",
                           [&](core::TargetGroup& group) -> base::Result<bool> {
                             group.Running = running;
                             return {true, nullptr};
                           });
}

base::Error ListTargetGroups(Invocation& inv) {
  auto [groups, err] = inv.env.kvio->GetTargetGroups();
  if (err) return err;
  core::Json list = core::Json::array();
  for (auto& g : groups) {
    // Without --all only the group's own settings are listed: nodes, initiators and the CHAP
    // account are cleared. The groups are copies read for this listing and are not written back.
    if (!inv.opts.Bool("all")) {
      g->Nodes.clear();
      g->Initiators.clear();
      g->CHAP = core::ChapUser();
    }
    auto res = GroupJson(*g);
    if (res.err) {
      PrintJson(inv.out, inv.err, res);  // ends the process
    }
    list.push_back(std::move(res.value));
  }
  PrintJson(inv.out, inv.err, {std::move(list), nullptr});
  return nullptr;
}

// The status is fetched before anything is printed, so a failure to get it leaves standard output
// empty.
base::Error StatusTargetGroup(Invocation& inv) {
  auto [group, err] = ReadTargetGroup(inv.env, inv.opts.Text("id"));
  if (err) return err;
  if (auto serr = inv.env.kvio->GetNodeStatus(*group)) return serr;
  PrintJson(inv.out, inv.err, GroupJson(*group));
  return nullptr;
}

// Adds an initiator with its views, or deletes one. Adding puts both into the group in memory
// first, so a LUN list that SetViews refuses does not leave an initiator without views in the
// store. Deleting ends in TargetGroupFilterDeleted instead of the plain group write.
base::Error InitiatorAction(Invocation& inv) {
  const Options& o = inv.opts;
  auto [group, err] = ReadTargetGroup(inv.env, o.Text("tg"));
  if (err) return err;
  if (inv.action == "add") {
    auto [in, ierr] = core::NewInitiator(o.Text("wwn"), o.Text("alias"), group->Type);
    if (ierr) return ierr;
    // Copied before the move below, after which `in` is null. SetViews gets the WWN as the
    // initiator holds it, not the option's text.
    const std::string wwn = in->WWN;
    if (auto aerr = group->AddInitiator(std::move(in))) return aerr;
    if (auto verr = group->SetViews(wwn, o.Text("luns"))) return verr;
    return inv.env.kvio->PutTargetGroup(*group, nullptr, nullptr);
  }
  if (auto derr = group->DeleteInitiator(o.Text("wwn"))) return derr;
  return inv.env.kvio->TargetGroupFilterDeleted(*group, nullptr);
}

namespace {

// Switches flag on with `on`, else off with `off`; true when it changed.
bool Toggle(bool* flag, bool on, bool off) {
  // A flag that already has the wanted value gives false, which lets ChangeGroupRecord skip the
  // write.
  if (on && !*flag) {
    *flag = true;
    return true;
  }
  if (off && *flag) {
    *flag = false;
    return true;
  }
  return false;
}

}  // namespace

base::Error SetAuthTargetGroup(Invocation& inv) {
  const Options& o = inv.opts;
  return ChangeGroupRecord(
      inv, o.Text("id"), "its authentication was being set",
      [&](core::TargetGroup& group) -> base::Result<bool> {
        bool changed = Toggle(&group.ChapAuth, o.Bool("enable-chap"), o.Bool("disable-chap"));
        // Toggle has to stand left of ||: with `changed` first, a changed CHAP flag would
        // short-circuit the expression and the ACL options would be ignored.
        changed = Toggle(&group.ACL, o.Bool("enable-acl"), o.Bool("disable-acl")) || changed;
        return {changed, nullptr};
      });
}

base::Error SetPRTargetGroup(Invocation& inv) {
  const Options& o = inv.opts;
  return ChangeGroupRecord(
      inv, o.Text("id"), "its reservation support was being set",
      [&](core::TargetGroup& group) -> base::Result<bool> {
        return {Toggle(&group.PR, o.Bool("enable"), o.Bool("disable")), nullptr};
      });
}

// Sets or clears the CHAP account of the group. The group's record gets its own copy of the user
// name and password, taken from the account when the command runs.
base::Error SetChapTargetGroup(Invocation& inv) {
  const Options& o = inv.opts;
  const std::string& user = o.Text("user");
  return ChangeGroupRecord(inv, o.Text("id"), "its CHAP account was being set",
                           [&](core::TargetGroup& group) -> base::Result<bool> {
                             if (inv.action != "set") {
                               group.CHAP = core::ChapUser();
                             } else if (user != group.CHAP.User) {
                               // Read within the attempt, so a repeated write takes the account's
                               // current password.
                               auto [account, aerr] = inv.env.kvio->GetChapUser(user);
                               if (aerr) return {false, FilterNotExist(aerr)};
                               group.CHAP.User = account->User;
                               group.CHAP.Password = account->Password;
                             }
                             return {true, nullptr};
                           });
}

}  // namespace cmd::orvane_target

namespace cmd::orvane_target {

// Attaches a volume in two places: a marker on the volume, kept through env.vm, and the records in
// the store. Both are checked first, then a node is chosen, the group is edited in memory, the
// marker is set and the records are written.
base::Error AttachVolume(Invocation& inv) {
  const Options& o = inv.opts;
  Env& env = inv.env;
  const std::string& volume_id = o.Text("volume");
  const std::string& group_id = o.Text("id");
  auto [vol, err] = StatVolumeId(env, volume_id);
  if (err) return err;
  if (env.vm->IsAttached(vol)) {
    return core::ErrorfWithCode(core::ExitCode::Attached, "Volume(%s) already attached", volume_id);
  }
  // The expected answer is NotExist. A record found means attached even if the marker is missing,
  // and any other error leaves the question open, so the command stops rather than risk a second
  // attachment.
  if (auto [stored, verr] = env.kvio->GetVolume(volume_id); !verr) {
    return core::ErrorfWithCode(core::ExitCode::Attached, "Volume(%s) already attached", volume_id);
  } else if (!core::IsNotExist(verr)) {
    return verr;
  }
  auto [group, gerr] = ReadTargetGroup(env, group_id);
  if (gerr) return gerr;
  core::Node* preferred = nullptr;
  // A node named by the operator is used if it belongs to the group; otherwise the balancer
  // chooses among the group's nodes, judging by all groups and volumes.
  if (!o.Text("node").empty()) {
    preferred = group->FindNodeById(o.Text("node"));
    if (preferred == nullptr) {
      return core::ErrorfWithCode(core::ExitCode::InvParams, "Host %s doesn't exist",
                                  o.Text("node"));
    }
  } else {
    auto [volumes, lerr] = env.kvio->GetVolumesMap();
    if (lerr) return lerr;
    auto [groups, ferr] = env.kvio->GetTargetGroups();
    if (ferr) return ferr;
    std::vector<core::Node*> candidates;
    // Plain pointers into `group`, which owns the nodes; they and `preferred` are valid as long as
    // it lives.
    for (const auto& n : group->Nodes) candidates.push_back(n.get());
    preferred = balancer::ChooseLeastLoaded(candidates, groups, volumes);
    if (preferred == nullptr) {
      return core::ErrorfWithCode(core::ExitCode::InvParams,
                                  "Target group(%s) has no suitable hosts", group_id);
    }
  }
  // Done before the marker is set, so a LUN or node refused here needs no undoing.
  if (auto aerr = group->AttachVolume(vol, static_cast<int>(o.Int("lun")), preferred->NodeId)) {
    return aerr;
  }
  // The marker is set before the records are written, so the volume is not recorded as attached
  // without carrying its mark.
  env.vm->Attach(vol);
  ORV_TEST_HOOK("tool.attach.marked");
  ORV_TEST_HOOK("tool.write");
  if (auto werr = env.kvio->AttachVolume(*group, vol)) {
    // The marker goes only when the records surely did not get there; a write that timed out
    // may have been applied.
    auto [again, rerr] = env.kvio->GetVolume(volume_id);
    if (core::Err2ExitCode(rerr) == core::ExitCode::NotExist) env.vm->Detach(vol);
    return werr;
  }
  return nullptr;
}

// Detaching is the manager's work: the command asks it and does not edit the records itself, so
// without a manager connection it fails and changes nothing.
base::Error DetachVolume(Invocation& inv) {
  Env& env = inv.env;
  const std::string& volume_id = inv.opts.Text("volume");
  auto [vol, err] = StatVolumeId(env, volume_id);
  if (err) return err;
  if (!env.vm->IsAttached(vol)) {
    return core::ErrorfWithCode(core::ExitCode::NotAttached, "Volume(%s) not attached", volume_id);
  }
  auto [client, cerr] = ConnectToManager(env);
  if (cerr) return cerr;
  if (auto derr = client->DetachVolume(volume_id)) return derr;
  // Only after the manager has agreed; when it refuses, the volume keeps its marker and still
  // counts as attached, so the command can be repeated.
  env.vm->Detach(vol);
  return nullptr;
}

}  // namespace cmd::orvane_target
