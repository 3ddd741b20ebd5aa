/*
 * Builds, searches and edits the in-memory tree of one target group, in which the group owns nodes
 * and initiators and the nodes hold targets and LUNs. An edit looks its record up, checks the
 * request, changes the tree and marks the touched records through their item state. Records marked
 * Deleted stay in their containers, so lookups and the derived maps still return them. LUNs are
 * kept per node, so attaching or detaching a volume walks the nodes, while the volume itself is
 * passed in by the caller. DelNode depends on path counts that CalculateActivePaths must have
 * added up beforehand.
 */
#include "pkg/core/target_group.h"

#include <cstdint>
#include <optional>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/uuid.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/record_io.h"

namespace core {

std::string NewUUID() { return base::NewUUID(); }

// The list is a function-local static, built on the first call and shared afterwards, so callers
// may keep the reference. A new member of the class stays out of the schema until it is listed
// here.
const std::vector<codec::Field<TargetGroup>>& TargetGroup::Schema() {
  static const std::vector<codec::Field<TargetGroup>> fields = {
      codec::Member<TargetGroup>("Id", &TargetGroup::Id),
      codec::Member<TargetGroup>("Name", &TargetGroup::Name),
      codec::Member<TargetGroup>("Type", &TargetGroup::Type),
      codec::Member<TargetGroup>("Running", &TargetGroup::Running),
      codec::Member<TargetGroup>("ACL", &TargetGroup::ACL),
      codec::Member<TargetGroup>("ChapAuth", &TargetGroup::ChapAuth),
      codec::Member<TargetGroup>("PR", &TargetGroup::PR),
      codec::Member<TargetGroup>("CHAP", &TargetGroup::CHAP),
      codec::Member<TargetGroup>("Mode", &TargetGroup::Mode),
  };
  return fields;
}

std::string TargetGroup::ToString() const {
  return base::Sprintf("{%s %s %s %t %d nodes %d initiators %t %t %t %v %d}", Id, Name, Type,
                       Running, Nodes.size(), Initiators.size(), ACL, ChapAuth, PR, CHAP, Mode);
}

// Every other prefix of the group is built on this key, so Id must be set before any of them is
// used and must not change afterwards.
std::string TargetGroup::GetKey() const { return std::string(TargetGroupsPrefix) + Id; }

base::Result<std::string> TargetGroup::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal target group %v: %v");
}

// Initiators are dropped only after a successful decode; on an error they stay as they were. Nodes
// are left alone in both cases, so a caller that decodes over a filled tree keeps its old nodes.
base::Error TargetGroup::FromData(std::string_view data, uint64_t generation) {
  auto err =
      internal::DecodeRecord(this, data, generation, "Failed to unmarshal target group %v: %v");
  if (err == nullptr) Initiators.clear();
  return err;
}

// The prefixes carry no trailing slash: for Id "a1" this gives "/tcm/tg/a1/nodes", and the code
// that builds a record's key adds the separator.
std::string TargetGroup::NodesPrefix() const { return GetKey() + "/nodes"; }
std::string TargetGroup::TargetsPrefix() const { return GetKey() + "/targets"; }
std::string TargetGroup::LunsPrefix() const { return GetKey() + "/luns"; }
std::string TargetGroup::InitiatorsPrefix() const { return GetKey() + "/initiators"; }

// The comparison is exact, so "iscsi" is refused. Type is assigned only after the check, which
// leaves the old fabric in place on failure.
base::Error TargetGroup::SetFabric(std::string_view fabric) {
  if (fabric != FabricISCSI && fabric != FabricFCoE && fabric != FabricFC) {
    return ErrorfWithCode(ExitCode::InvParams, "Unknown Target Group Type %s", std::string(fabric));
  }
  Type = std::string(fabric);
  return nullptr;
}

// Returns a borrowed pointer that the group keeps owning, or null when no node matches.
Node* TargetGroup::FindNodeById(std::string_view node_id) const {
  for (const auto& n : Nodes) {
    if (n->NodeId == node_id) return n.get();
  }
  return nullptr;
}

// Null also means that the index is free, which is how AddNode and addNode use it.
Node* TargetGroup::FindNodeByInd(uint32_t ind) const {
  for (const auto& n : Nodes) {
    if (n->Ind == ind) return n.get();
  }
  return nullptr;
}

// Asks the nodes in list order and returns the first hit, so a WWN present on two nodes resolves
// to the earlier one.
Target* TargetGroup::FindTargetByWWN(std::string_view wwn) const {
  for (const auto& n : Nodes) {
    if (Target* t = n->findTargetById(wwn)) return t;
  }
  return nullptr;
}

// Looking at one node is enough as long as all nodes carry the same LUNs, which AttachVolume keeps
// up by creating each LUN on every node. A group without nodes has no LUN zero.
bool TargetGroup::ZeroLunExists() const {
  return !Nodes.empty() && Nodes.front()->FindLunById(0) != nullptr;
}

// One node with the volume is enough here, whereas DetachVolume demands it on every node.
bool TargetGroup::IsVolumeAttached(std::string_view volume_id) const {
  for (const auto& n : Nodes) {
    if (n->findLunByVolumeId(volume_id) != nullptr) return true;
  }
  return false;
}

// The set folds together the copies of a LUN that sit on several nodes, so each volume id appears
// once.
std::set<std::string> TargetGroup::GetVolumes() const {
  std::set<std::string> out;
  for (const auto& n : Nodes) {
    for (const auto& l : n->Luns) out.insert(l->VolumeID);
  }
  return out;
}

// emplace leaves an existing key untouched, so the copies of a LUN on later nodes change nothing.
std::map<std::string, int> TargetGroup::GetVols2LunsMap() const {
  std::map<std::string, int> out;
  for (const auto& n : Nodes) {
    for (const auto& l : n->Luns) out.emplace(l->VolumeID, l->Id);
  }
  return out;
}

// AddView and SetViews use the keys of this map to check that a LUN number exists in the group.
std::map<int, std::string> TargetGroup::GetLuns2VolsMap() const {
  std::map<int, std::string> out;
  for (const auto& n : Nodes) {
    for (const auto& l : n->Luns) out.emplace(l->Id, l->VolumeID);
  }
  return out;
}

// The pointers in this and the next three lists are borrowed: they are valid only while the group
// lives and the records stay in it.
std::vector<KVer*> TargetGroup::GetNodes() const {
  std::vector<KVer*> out;
  for (const auto& n : Nodes) out.push_back(n.get());
  return out;
}

std::vector<KVer*> TargetGroup::GetTargets() const {
  std::vector<KVer*> out;
  for (const auto& n : Nodes) {
    for (const auto& t : n->Targets) out.push_back(t.get());
  }
  return out;
}

std::vector<KVer*> TargetGroup::GetLuns() const {
  std::vector<KVer*> out;
  for (const auto& n : Nodes) {
    for (const auto& l : n->Luns) out.push_back(l.get());
  }
  return out;
}

// The order is by WWN, because the map is sorted by that key.
std::vector<KVer*> TargetGroup::GetInitiators() const {
  std::vector<KVer*> out;
  for (const auto& [wwn, in] : Initiators) out.push_back(in.get());
  return out;
}

// Edits

base::Error TargetGroup::AddNode(std::unique_ptr<Node> node) {
  BugOn(node == nullptr, "Node is nil");
  Log().Debugf("TG(%s): Add new node(%s)", Id, node->NodeId);
  // A node marked Deleted is still in the list, so its id counts as taken here and its index as
  // used below.
  if (FindNodeById(node->NodeId) != nullptr) {
    return ErrorfWithCode(ExitCode::Exist, "Node %s already exists", node->NodeId);
  }
  // Tries the indexes upwards from 0 and stops at the first gap: with indexes 0, 1 and 3 in use
  // the new node gets 2. The index is set before addNode, which insists on a valid and unused one.
  uint32_t ind = 0;
  while (ind < MaxNodes && FindNodeByInd(ind) != nullptr) ind++;
  // A full group is an input error of the caller, not a broken invariant: refuse, change nothing.
  if (ind >= MaxNodes) return ErrorWithCode(ExitCode::InvParams, "cannot get a node index");
  node->Ind = ind;
  Node* added = addNode(std::move(node));
  // Set here and not in addNode, because addNode also links nodes read from the store, which need
  // no rewriting.
  added->State = ItemState::Dirty;
  return nullptr;
}

base::Error TargetGroup::DelNode(std::string_view node_id) {
  Log().Debugf("TG(%s): Del node(%s)", Id, std::string(node_id));
  Node* node = FindNodeById(node_id);
  if (node == nullptr) {
    return ErrorfWithCode(ExitCode::NotExist, "TG(%s): Node %s doesn't exists", Id,
                          std::string(node_id));
  }
  // Both refusals come before the first mark, so a rejected delete leaves the tree as it was.
  if (node->Enabled) {
    return ErrorfWithCode(ExitCode::ObjectInUse, "TG(%s): Not allowed to delete enabled node.", Id);
  }
  if (node->ActivePaths != 0) {
    return ErrorfWithCode(ExitCode::ObjectInUse,
                          "TG(%s): Not allowed to delete node with ActiveOptimized paths.", Id);
  }
  // LUNs and targets have records of their own under separate prefixes, so marking the node alone
  // would not cover them.
  for (auto& lun : node->Luns) lun->State = ItemState::Deleted;
  for (auto& target : node->Targets) target->State = ItemState::Deleted;
  node->State = ItemState::Deleted;
  return nullptr;
}

// Port groups are switched first and the node's flag last. If a volume refuses, the function
// returns with the flag unchanged, though volumes handled earlier in the loop have already been
// switched.
base::Error TargetGroup::EnableNode(Node* node, bool enable, bool force, VolumesMap& volumes) {
  BugOn(node == nullptr, "Node is nil");
  std::string tpg_name = node->GetNodeTPG();
  Log().Debugf("Toogle node(%s) tpg=%s %v", node->NodeId, tpg_name, enable);
  if (Mode == Explicit) {
    for (const auto& lun : node->Luns) {
      // The LUN stores the name of its port group, and that name must be the one derived from its
      // node; otherwise the call below would switch another node's group.
      BugOn(lun->TPGName != tpg_name, "TPG name doesn't match: %s != %s", lun->TPGName, tpg_name);
      auto it = volumes.find(lun->VolumeID);
      if (it == volumes.end() || it->second == nullptr) continue;
      if (auto err = it->second->EnableTPG(lun->TPGName, enable, force)) {
        return core::Error(err, "Can't toogle node");
      }
    }
  }
  // The node is marked only on a real change, but in Explicit mode the volumes above are switched
  // even when the flag already has the wanted value.
  if (node->Enabled != enable) {
    node->Enabled = enable;
    node->State = ItemState::Dirty;
  }
  return nullptr;
}

base::Error TargetGroup::AddTarget(std::unique_ptr<Target> target) {
  BugOn(target == nullptr, "Target is nil");
  Log().Debugf("TG(%s): Add new target(%s)", Id, target->WWN);
  Node* node = FindNodeById(target->NodeId);
  if (node == nullptr) {
    return ErrorfWithCode(ExitCode::InvParams, "Can't add target to not existing node(%s)",
                          target->NodeId);
  }
  // Whatever fabric the caller put in the target is overwritten, so all targets added this way
  // share the group's type.
  target->Fabric = Type;
  Target* added = node->addTarget(std::move(target));
  added->State = ItemState::Dirty;
  return nullptr;
}

base::Error TargetGroup::DeleteTarget(std::string_view wwn) {
  Log().Debugf("TG(%s): Delete target(%s)", Id, std::string(wwn));
  Target* target = FindTargetByWWN(wwn);
  if (target == nullptr) {
    return ErrorfWithCode(ExitCode::NotExist, "Can't find target %s", std::string(wwn));
  }
  target->State = ItemState::Deleted;
  return nullptr;
}

base::Error TargetGroup::SetTarget(const Target& target) {
  Log().Debugf("TG(%s): Set target(%s)", Id, target.WWN);
  Target* existing = FindTargetByWWN(target.WWN);
  if (existing == nullptr) {
    return ErrorfWithCode(ExitCode::NotExist, "Can't find target %s", target.WWN);
  }
  // RTPI, node and fabric of the stored target are kept, even if the argument carries other
  // values.
  existing->Portals = target.Portals;
  existing->State = ItemState::Dirty;
  return nullptr;
}

// The duplicate check returns an error to the caller; the same condition inside addInitiator is
// treated as a broken invariant.
base::Error TargetGroup::AddInitiator(std::unique_ptr<Initiator> initiator) {
  BugOn(initiator == nullptr, "Initiator is nil");
  Log().Debugf("TG(%s): Add new initiator(%s)", Id, initiator->WWN);
  if (Initiators.count(initiator->WWN) != 0) {
    return ErrorfWithCode(ExitCode::Exist, "Initiator %s already exists", initiator->WWN);
  }
  Initiator* added = addInitiator(std::move(initiator));
  added->State = ItemState::Dirty;
  return nullptr;
}

base::Error TargetGroup::SetInitiator(const Initiator& initiator) {
  Log().Debugf("TG(%s): Set initiator(%s)", Id, initiator.WWN);
  auto it = Initiators.find(initiator.WWN);
  if (it == Initiators.end()) {
    return ErrorfWithCode(ExitCode::NotExist, "Initiator %s doesn't exists", initiator.WWN);
  }
  // Assigns only the ChapFields base part of the object. A plain assignment of the whole initiator
  // would also replace its views and its link to the group.
  static_cast<ChapFields&>(*it->second) = static_cast<const ChapFields&>(initiator);
  it->second->State = ItemState::Dirty;
  return nullptr;
}

base::Error TargetGroup::DeleteInitiator(std::string_view wwn) {
  auto it = Initiators.find(std::string(wwn));
  if (it == Initiators.end()) {
    return ErrorfWithCode(ExitCode::NotExist, "Initiator %s doesn't exists", std::string(wwn));
  }
  it->second->State = ItemState::Deleted;
  return nullptr;
}

base::Error TargetGroup::AddView(std::string_view wwn, int lun_id, int mapped_id) {
  auto it = Initiators.find(std::string(wwn));
  if (it == Initiators.end()) {
    return ErrorfWithCode(ExitCode::NotExist, "Initiator with WWN %s doesn't exists",
                          std::string(wwn));
  }
  // The number must belong to a LUN on some node of the group, so a view cannot be created ahead
  // of its LUN.
  if (GetLuns2VolsMap().count(lun_id) == 0) {
    return ErrorfWithCode(ExitCode::NotExist, "LUN #%d doesn't exists", lun_id);
  }
  it->second->State = ItemState::Dirty;
  return it->second->AddView(lun_id, mapped_id);
}

// Replaces the whole table instead of merging into it. The old views are cleared before the text
// is parsed, so an error in a later item leaves the items before it in the table.
base::Error TargetGroup::SetViews(std::string_view wwn, std::string_view views) {
  auto it = Initiators.find(std::string(wwn));
  if (it == Initiators.end()) {
    return ErrorfWithCode(ExitCode::NotExist, "Initiator with WWN %s doesn't exists",
                          std::string(wwn));
  }
  Initiator* initiator = it->second.get();
  initiator->Views = LunViews::Empty();
  if (!views.empty()) {
    auto luns = GetLuns2VolsMap();
    size_t start = 0;
    // Cuts one item per pass. For "0,5" the first pass finds the comma at 1, takes "0" and moves
    // start to 2; the second finds no comma, takes "5" and ends the loop.
    while (true) {
      size_t comma = views.find(',', start);
      std::string item(
          views.substr(start, comma == std::string_view::npos ? views.npos : comma - start));
      auto [n, perr] = base::Atoi(item);
      if (perr) return ErrorfWithCode(ExitCode::InvParams, "Can't parse %s: %v", item, perr);
      // The range is checked on the parsed number before it is narrowed to int, so a huge value
      // cannot wrap into a valid LUN number.
      if (n < 0 || n > kMaxLunNumber) {
        return ErrorfWithCode(ExitCode::InvParams,
                              "Invalid LUN mapping %d. Number should be in range [0:255]", n);
      }
      int lun = static_cast<int>(n);
      if (luns.count(lun) == 0) {
        return ErrorfWithCode(ExitCode::NotExist, "LUN #%d doesn't exists", lun);
      }
      if (auto err = initiator->AddView(lun, lun)) return err;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  // An emptied table must reach the store too.
  initiator->State = ItemState::Dirty;
  return nullptr;
}

base::Error TargetGroup::DeleteView(std::string_view wwn, int lun_id) {
  auto it = Initiators.find(std::string(wwn));
  if (it == Initiators.end()) {
    return ErrorfWithCode(ExitCode::NotExist, "Initiator with WWN %s doesn't exists",
                          std::string(wwn));
  }
  it->second->State = ItemState::Dirty;
  return it->second->DeleteView(lun_id);
}

// Works in a fixed order: check the request, reset the volume's port groups, create the LUN on
// each node, then choose the preferred port group. The volume is already changed when a later step
// fails, so it must be dropped along with the tree.
base::Error TargetGroup::AttachVolume(Volume& volume, int lun_id, std::string_view preferred_node) {
  Log().Infof("TG(%s): Attach volume(%s) as lun number %d", Id, volume.VolumeID, lun_id);
  if (Nodes.empty()) return base::NewError("Target Group doesn't have hosts");
  // Ids outside the LUN range would share the replacement character in their keys.
  if (lun_id < 0 || lun_id > kMaxLunNumber) {
    return ErrorfWithCode(ExitCode::InvParams,
                          "Invalid LUN number %d. Number should be in range [0:255]", lun_id);
  }
  // All MaxNodes port groups are added, not just those of present nodes, and start Offline. This
  // precedes the node loop because EnableTPG there works on these groups.
  for (uint64_t i = 0; i < MaxNodes; i++) volume.AddTPG(i, Offline);
  // The first LUN of a group must be number 0: on an empty group lun_id 3 is refused and 0
  // accepted, after which 3 is allowed.
  if (ZeroLunNotExists() && lun_id != 0) {
    return ErrorWithCode(ExitCode::ZeroLun, "LUN number must starts at zero");
  }
  Node* chosen = nullptr;
  for (const auto& node : Nodes) {
    if (node->NodeId == preferred_node) chosen = node.get();
    if (auto err = node->CreateLun(volume, lun_id)) return err;
    if (Mode == Explicit) {
      // The port group follows the node's current flag, so a volume attached to a disabled node
      // does not come up enabled there.
      if (auto err = volume.EnableTPG(node->GetNodeTPG(), node->Enabled, false)) return err;
    }
  }
  // An unknown preferred node is noticed only after the loop, when the LUN already exists on every
  // node.
  if (chosen == nullptr) return base::NewError("Preferred host is not attached");
  std::string tpg = chosen->GetNodeTPG();
  volume.SetPreferred(tpg);
  if (Mode == Explicit) {
    // Only Explicit mode sets access states here; in the implicit modes just the preference is
    // recorded.
    auto res = volume.SetStateTPG(tpg, ActiveOptimized, Standby);
    BugOn(res.err != nullptr, "Failed to set state TPG");
  }
  volume.TargetGroup = Id;
  volume.State = ItemState::Dirty;
  volume.Epoch++;
  return nullptr;
}

// The volume must have a LUN on every node. A node without it ends the call with NotAttached,
// while nodes visited earlier keep their LUN marked Deleted.
base::Error TargetGroup::DetachVolume(Volume& volume) {
  Log().Debugf("TG(%s): Detach volume(%s)", Id, volume.VolumeID);
  std::optional<int> lun_id;
  for (const auto& node : Nodes) {
    Lun* lun = node->findLunByVolumeId(volume.VolumeID);
    if (lun == nullptr) {
      return ErrorfWithCode(ExitCode::NotAttached, "Volume(%s) not attached", volume.VolumeID);
    }
    // LUN 0 has to outlast the others: on a node with LUNs 0 and 3, detaching the volume behind
    // LUN 0 is refused.
    if (lun->Id == 0 && node->Luns.size() > 1) {
      return ErrorWithCode(ExitCode::ZeroLun, "LUN #0 must be delete last");
    }
    lun->State = ItemState::Deleted;
    lun_id = lun->Id;
  }
  if (lun_id) {
    for (auto& [wwn, initiator] : Initiators) {
      // erase returns how many entries it removed, so initiators that had no view of this LUN are
      // not marked.
      if (initiator->Views.erase(*lun_id) != 0) initiator->State = ItemState::Dirty;
    }
  }
  volume.State = ItemState::Deleted;
  return nullptr;
}

// Counts on top of the present values without resetting them: a node with two ActiveOptimized LUNs
// gains 2 on each call. Call it once on a freshly read tree.
void TargetGroup::CalculateActivePaths(const VolumesMap& volumes) {
  for (const auto& node : Nodes) {
    for (const auto& lun : node->Luns) {
      auto it = volumes.find(lun->VolumeID);
      BugOn(it == volumes.end() || it->second == nullptr, "Can't find volume(%s) of LUN",
            lun->VolumeID);
      const TargetPortGroup* tpg = it->second->GetTPG(lun->TPGName);
      BugOn(tpg == nullptr, "Can't find tpg(%s) in volume %s", lun->TPGName, lun->VolumeID);
      if (tpg->AccessState == ActiveOptimized) node->ActivePaths++;
    }
  }
}

// The index must already be set, either by AddNode or from the stored record. The item state is
// left as it is, and the returned pointer stays valid when the vector grows, since the vector
// holds only owning pointers.
Node* TargetGroup::addNode(std::unique_ptr<Node> node) {
  Log().Debugf("TG(%s): Add new node id=%s index=%d", Id, node->NodeId, node->Ind);
  BugOn(node->Ind >= MaxNodes, "Invalid node index");
  BugOn(FindNodeByInd(node->Ind) != nullptr, "Node with index=%d already exists", node->Ind);
  // The back link is a plain pointer to this group, which is why the group must stay at one
  // address.
  node->TargetGroup = this;
  Nodes.push_back(std::move(node));
  return Nodes.back().get();
}

Initiator* TargetGroup::addInitiator(std::unique_ptr<Initiator> initiator) {
  Log().Debugf("TG(%s): Add new initiator wwn=%s", Id, initiator->WWN);
  BugOn(Initiators.count(initiator->WWN) != 0, "Initiator %s already exists", initiator->WWN);
  initiator->TargetGroup = this;
  // The key is copied out first, because ownership of the initiator is handed over in the same
  // call that inserts it.
  std::string wwn = initiator->WWN;
  auto [it, inserted] = Initiators.emplace(std::move(wwn), std::move(initiator));
  return it->second.get();
}

// An unknown fabric yields a null group and the error, before an id is generated. ACL, ChapAuth
// and CHAP keep their defaults.
base::Result<std::unique_ptr<TargetGroup>> NewTargetGroup(std::string name, std::string_view fabric,
                                                          AluaMode mode, bool pr) {
  auto tg = std::make_unique<TargetGroup>();
  if (auto err = tg->SetFabric(fabric)) return {nullptr, err};
  tg->Id = NewUUID();
  tg->Running = false;
  tg->Name = std::move(name);
  tg->Mode = mode;
  tg->PR = pr;
  tg->State = ItemState::Dirty;
  return {std::move(tg), nullptr};
}

// Builds the target but does not add it to the node's list; the caller receives ownership.
base::Result<std::unique_ptr<Target>> NewRedirectTarget(const TargetGroup& group,
                                                        std::string_view node_id,
                                                        uint64_t node_index, uint16_t rtpi,
                                                        std::vector<Portal> portals) {
  if (group.Mode != ImplicitAA) {
    return {nullptr,
            ErrorWithCode(ExitCode::InvParams,
                          "Can't create redirect target for non Active/Active target group")};
  }
  // The proxy target is always ISCSI, whatever the group's type. portals is a by-value copy, so
  // the default port that NewTarget may fill in does not reach the caller's list.
  auto res = NewTarget(GetRedirectWWN(node_id, group.Id, node_index), rtpi, std::string(node_id),
                       std::string(FabricISCSI), portals);
  if (res.err) return res;
  res.value->Redirect = true;
  // The lookup gives null when node_id is not in the group, and that is not reported as an error.
  res.value->Node = group.FindNodeById(node_id);
  return res;
}

}  // namespace core
