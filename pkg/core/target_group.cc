#include "pkg/core/target_group.h"

#include "base/sprintf.h"
#include "base/uuid.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/record_io.h"

namespace core {

std::string NewUUID() { return base::NewUUID(); }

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

std::string TargetGroup::GetKey() const { return std::string(TargetGroupsPrefix) + Id; }

base::Result<std::string> TargetGroup::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal target group %v: %v");
}

base::Error TargetGroup::FromData(std::string_view data, uint64_t generation) {
  auto err =
      internal::DecodeRecord(this, data, generation, "Failed to unmarshal target group %v: %v");
  if (err == nullptr) Initiators.clear();
  return err;
}

std::string TargetGroup::NodesPrefix() const { return GetKey() + "/nodes"; }
std::string TargetGroup::TargetsPrefix() const { return GetKey() + "/targets"; }
std::string TargetGroup::LunsPrefix() const { return GetKey() + "/luns"; }
std::string TargetGroup::InitiatorsPrefix() const { return GetKey() + "/initiators"; }

base::Error TargetGroup::SetFabric(std::string_view fabric) {
  if (fabric != FabricISCSI && fabric != FabricFCoE && fabric != FabricFC) {
    return ErrorfWithCode(ExitCode::InvParams, "Unknown Target Group Type %s", std::string(fabric));
  }
  Type = std::string(fabric);
  return nullptr;
}

Node* TargetGroup::FindNodeById(std::string_view node_id) const {
  for (const auto& n : Nodes) {
    if (n->NodeId == node_id) return n.get();
  }
  return nullptr;
}

Node* TargetGroup::FindNodeByInd(uint32_t ind) const {
  for (const auto& n : Nodes) {
    if (n->Ind == ind) return n.get();
  }
  return nullptr;
}

Target* TargetGroup::FindTargetByWWN(std::string_view wwn) const {
  for (const auto& n : Nodes) {
    if (Target* t = n->findTargetById(wwn)) return t;
  }
  return nullptr;
}

bool TargetGroup::ZeroLunExists() const {
  return !Nodes.empty() && Nodes.front()->FindLunById(0) != nullptr;
}

bool TargetGroup::IsVolumeAttached(std::string_view volume_id) const {
  for (const auto& n : Nodes) {
    if (n->findLunByVolumeId(volume_id) != nullptr) return true;
  }
  return false;
}

std::set<std::string> TargetGroup::GetVolumes() const {
  std::set<std::string> out;
  for (const auto& n : Nodes) {
    for (const auto& l : n->Luns) out.insert(l->VolumeID);
  }
  return out;
}

std::map<std::string, int> TargetGroup::GetVols2LunsMap() const {
  std::map<std::string, int> out;
  for (const auto& n : Nodes) {
    for (const auto& l : n->Luns) out.emplace(l->VolumeID, l->Id);
  }
  return out;
}

std::map<int, std::string> TargetGroup::GetLuns2VolsMap() const {
  std::map<int, std::string> out;
  for (const auto& n : Nodes) {
    for (const auto& l : n->Luns) out.emplace(l->Id, l->VolumeID);
  }
  return out;
}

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

std::vector<KVer*> TargetGroup::GetInitiators() const {
  std::vector<KVer*> out;
  for (const auto& [wwn, in] : Initiators) out.push_back(in.get());
  return out;
}

Node* TargetGroup::addNode(std::unique_ptr<Node> node) {
  Log().Debugf("TG(%s): Add new node id=%s index=%d", Id, node->NodeId, node->Ind);
  BugOn(node->Ind >= MaxNodes, "Invalid node index");
  BugOn(FindNodeByInd(node->Ind) != nullptr, "Node with index=%d already exists", node->Ind);
  node->TargetGroup = this;
  Nodes.push_back(std::move(node));
  return Nodes.back().get();
}

Initiator* TargetGroup::addInitiator(std::unique_ptr<Initiator> initiator) {
  Log().Debugf("TG(%s): Add new initiator wwn=%s", Id, initiator->WWN);
  BugOn(Initiators.count(initiator->WWN) != 0, "Initiator %s already exists", initiator->WWN);
  initiator->TargetGroup = this;
  std::string wwn = initiator->WWN;
  auto [it, inserted] = Initiators.emplace(std::move(wwn), std::move(initiator));
  return it->second.get();
}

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

base::Result<std::unique_ptr<Target>> NewRedirectTarget(const TargetGroup& group,
                                                        std::string_view node_id,
                                                        uint64_t node_index, uint16_t rtpi,
                                                        std::vector<Portal> portals) {
  if (group.Mode != ImplicitAA) {
    return {nullptr,
            ErrorWithCode(ExitCode::InvParams,
                          "Can't create redirect target for non Active/Active target group")};
  }
  auto res = NewTarget(GetRedirectWWN(node_id, group.Id, node_index), rtpi, std::string(node_id),
                       std::string(FabricISCSI), portals);
  if (res.err) return res;
  res.value->Redirect = true;
  res.value->Node = group.FindNodeById(node_id);
  return res;
}

}  // namespace core
