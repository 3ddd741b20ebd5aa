// Target, portal and LUN view commands.
#include <ostream>

#include "base/sprintf.h"
#include "cmd/orvane-target/commands.h"
#include "cmd/orvane-target/helpers.h"
#include "pkg/core/errors.h"

namespace cmd::orvane_target {

// Adds one target, read as JSON, to an existing group. The group and the id set are edited in
// memory only, and the single PutTargetGroup at the end stores both, so a refusal by a check on
// the way leaves the store as it was. Nothing here repeats a lost write; its error goes to the
// caller.
base::Error CreateTarget(Invocation& inv) {
  Env& env = inv.env;
  auto [group, err] = ReadTargetGroup(env, inv.opts.Text("tg"));
  if (err) return err;
  auto [ids, ierr] = env.kvio->GetTargetsIDsWithGC();
  if (ierr) return ierr;
  auto [data, rerr] = ReadJSON(inv.opts.Text("json"), inv.in);
  if (rerr) return rerr;
  TargetInput target;
  if (auto derr = core::codec::Unmarshal(data, &target)) return derr;
  auto [groups, gerr] = env.kvio->GetTargetGroups();
  if (gerr) return gerr;
  // Compared with the targets of all groups, not just this one, since a WWN may be attached to a
  // single group.
  if (auto uerr = CheckTargetUnique(groups, target.WWN)) return uerr;
  for (const auto& p : target.Portals) {
    if (auto perr = CheckPortal(p)) return perr;
  }
  if (auto aerr = AddTargetToGroup(*group, *ids, target)) return aerr;
  return env.kvio->PutTargetGroup(*group, nullptr, ids.get());
}

base::Error DeleteTarget(Invocation& inv) {
  Env& env = inv.env;
  const std::string& wwn = inv.opts.Text("wwn");
  auto [group, err] = ReadTargetGroup(env, inv.opts.Text("tg"));
  if (err) return err;
  auto [ids, ierr] = env.kvio->GetTargetsIDs();
  if (ierr) return ierr;
  core::Target* target = group->FindTargetByWWN(wwn);
  if (auto derr = group->DeleteTarget(wwn)) return derr;
  ids->CleanTargetId(target->RTPI);
  // The record is deleted before the id set is written. In the opposite order a failure in between
  // would leave a stored target whose id could already be given to another one.
  if (auto derr = env.kvio->DeleteTarget(*target)) return derr;
  // A failure here leaves the id allocated until the id set's clean-up reclaims it.
  return env.kvio->PutTargetIDs(*ids);
}

// Edits the portal list of one target and writes that target's record alone, not the group. Any
// verb but "add" removes; a portal that is not in the list is no error, and the unchanged record
// is written again.
base::Error PortalAction(Invocation& inv) {
  const Options& o = inv.opts;
  auto [group, err] = ReadTargetGroup(inv.env, o.Text("tg"));
  if (err) return err;
  core::Target* target = group->FindTargetByWWN(o.Text("wwn"));
  if (target == nullptr) {
    return core::ErrorfWithCode(core::ExitCode::NotExist, "Target %s not found", o.Text("wwn"));
  }
  core::Portal portal{o.Text("addr"), o.Int("port")};
  if (inv.action == "add") {
    if (auto perr = CheckPortal(portal)) return perr;
    target->Portals.push_back(portal);
  } else {
    auto& ps = target->Portals;
    for (auto it = ps.begin(); it != ps.end(); ++it) {
      if (*it == portal) {
        // erase invalidates the iterator, so the loop has to stop here; at most one equal portal
        // is removed.
        ps.erase(it);
        break;
      }
    }
  }
  return inv.env.kvio->PutTarget(*target);
}

// Lets an initiator see volumes of the group. The views are added to the group in memory, so when
// one AddView of several fails, none of them is stored.
base::Error ViewAdd(Invocation& inv) {
  const Options& o = inv.opts;
  auto [group, err] = ReadTargetGroup(inv.env, o.Text("tg"));
  if (err) return err;
  const std::string& wwn = o.Text("wwn");
  const int64_t lun = o.Int("lun");
  // -1 stands for "not given": each LUN of the group is then shown under its own number.
  if (lun == -1) {
    for (const auto& [id, volume] : group->GetLuns2VolsMap()) {
      if (auto aerr = group->AddView(wwn, id, id)) return aerr;
    }
  } else {
    // Without --map the initiator sees the LUN under the same number: lun 5 with map -1 gives
    // AddView(wwn, 5, 5), while map 0 gives AddView(wwn, 5, 0). So 0 is a real number here and
    // only -1 means none.
    const int64_t mapped = o.Int("map") == -1 ? lun : o.Int("map");
    if (auto aerr = group->AddView(wwn, static_cast<int>(lun), static_cast<int>(mapped))) {
      return aerr;
    }
  }
  return inv.env.kvio->PutTargetGroup(*group, nullptr, nullptr);
}

// The text of --luns goes to SetViews as typed; what it refuses ends the command before the write.
base::Error ViewSet(Invocation& inv) {
  const Options& o = inv.opts;
  auto [group, err] = ReadTargetGroup(inv.env, o.Text("tg"));
  if (err) return err;
  if (auto serr = group->SetViews(o.Text("wwn"), o.Text("luns"))) return serr;
  return inv.env.kvio->PutTargetGroup(*group, nullptr, nullptr);
}

namespace {

// One shared error for the commands that can't work without an initiator, built at the first call.
const base::Error& NoInitiator() {
  static const base::Error err = base::NewError("Initiator(--wwn) must be specified");
  return err;
}

}  // namespace

base::Error ViewDel(Invocation& inv) {
  const Options& o = inv.opts;
  auto [group, err] = ReadTargetGroup(inv.env, o.Text("tg"));
  if (err) return err;
  const std::string& wwn = o.Text("wwn");
  if (wwn.empty()) return NoInitiator();
  const int64_t lun = o.Int("lun");
  base::Error derr =
      lun < 1 ? group->SetViews(wwn, "") : group->DeleteView(wwn, static_cast<int>(lun));
  if (derr) return derr;
  return inv.env.kvio->PutTargetGroup(*group, nullptr, nullptr);
}

// Prints the views of one initiator. An unknown initiator is an error, unlike a known one without
// views, which prints an empty object.
base::Error ViewList(Invocation& inv) {
  const Options& o = inv.opts;
  auto [group, err] = ReadTargetGroup(inv.env, o.Text("tg"));
  if (err) return err;
  const std::string& wwn = o.Text("wwn");
  if (wwn.empty()) return NoInitiator();
  auto it = group->Initiators.find(wwn);
  if (it == group->Initiators.end()) {
    return core::ErrorfWithCode(core::ExitCode::NotExist, "Initiator %s doesn't exists", wwn);
  }
  // Member names sorted as texts ("10" before "2"); no views at all is an empty object too.
  auto res = core::codec::MapToJson(it->second->Views);
  if (!res.err && res.value.is_null()) res.value = core::Json::object();
  PrintJson(inv.out, inv.err, res);
  return nullptr;
}

}  // namespace cmd::orvane_target
