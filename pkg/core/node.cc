/*
 * Keeps nodes with their targets and LUNs in memory and turns the records into keys and encoded
 * data. A node owns its Targets and Luns, and addTarget and addLun set the pointer back to it.
 * Keys are built by walking up these pointers, from Lun to Node to TargetGroup, so a record must
 * be linked before its key is asked for; BugOn checks this. NodeTTL and NodeInfo stand alone and
 * need only their NodeId.
 */
#include "pkg/core/node.h"

#include <arpa/inet.h>

#include "base/sprintf.h"
#include "base/strings.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/record_io.h"
#include "pkg/core/target_group.h"
#include "pkg/core/volume.h"

namespace core {

// Ascending, in steps of 1 up to 10, 10 up to 100, 100 up to 1000 and 1000 up to 9000, so the
// spacing grows with the value.
const std::vector<uint64_t> LunHistItems = {
    1,   2,   3,   4,    5,    6,    7,    8,    9,    10,   20,   30,
    40,  50,  60,  70,   80,   90,   100,  200,  300,  400,  500,  600,
    700, 800, 900, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000,
};

std::string GetHistogramItems() {
  std::string out;
  for (uint64_t v : LunHistItems) {
    // A blank goes before every item but the first, so the text has none at its end.
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
  }
  return out;
}

std::string NodeStatus2Str(int status) {
  // The whole value is compared, not single bits: any other combination comes out as "unknown/"
  // and its number.
  switch (status) {
    case NodeDown:
      return "Down";
    case NodeUp:
      return "Up";
    case NodeUp | NodeStable:
      return "Up&Stable";
    default:
      return "unknown/" + std::to_string(status);
  }
}

bool IsManagerNodeId(std::string_view node_id) { return node_id == ManagerNodeId; }

// Node

const std::vector<codec::Field<Node>>& Node::Schema() {
  // The group pointer and the Targets and Luns lists are not fields; a LUN's record names its node
  // through its own NodeId.
  static const std::vector<codec::Field<Node>> fields = {
      codec::Member<Node>("NodeId", &Node::NodeId),
      codec::Member<Node>("Ind", &Node::Ind),
      codec::Member<Node>("NodeState", &Node::NodeState),
      codec::Member<Node>("Enabled", &Node::Enabled),
      codec::Member<Node>("Error", &Node::Error),
      codec::Member<Node>("RRTPI", &Node::RRTPI),
  };
  return fields;
}

std::string Node::ToString() const {
  return base::Sprintf("{%s %d %s %t %q %d}", NodeId, Ind, NodeState, Enabled, Error, RRTPI);
}

// NewNode does not set TargetGroup, so a new node has to be attached to its group before this or
// either prefix method is called.
std::string Node::GetKey() const {
  BugOn(TargetGroup == nullptr, "TargetGroup pointer is nil");
  return TargetGroup->NodesPrefix() + "/" + NodeId;
}

base::Result<std::string> Node::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal node %v: %v");
}

base::Error Node::FromData(std::string_view data, uint64_t generation) {
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal node %v: %v");
}

std::string Node::TargetsPrefix() const {
  BugOn(TargetGroup == nullptr, "TargetGroup pointer is nil");
  return TargetGroup->TargetsPrefix() + "/" + NodeId;
}

std::string Node::LunsPrefix() const {
  BugOn(TargetGroup == nullptr, "TargetGroup pointer is nil");
  return TargetGroup->LunsPrefix() + "/" + NodeId;
}

// The result is borrowed, as in the two LUN lookups below: the list keeps ownership, and null
// means no match.
Target* Node::findTargetById(std::string_view wwn) const {
  for (const auto& t : Targets) {
    if (t->WWN == wwn) return t.get();
  }
  return nullptr;
}

Lun* Node::FindLunById(int id) const {
  for (const auto& l : Luns) {
    if (l->Id == id) return l.get();
  }
  return nullptr;
}

Lun* Node::findLunByVolumeId(std::string_view volume_id) const {
  for (const auto& l : Luns) {
    if (l->VolumeID == volume_id) return l.get();
  }
  return nullptr;
}

// Takes ownership and returns a borrowed pointer, which stays valid when Targets grows because the
// target itself does not move. A WWN already in the list is not looked for here.
Target* Node::addTarget(std::unique_ptr<Target> target) {
  BugOn(target == nullptr, "Target is nil");
  Log().Debugf("Node(%s): Add target(%s) to node(%s)", NodeId, target->WWN, NodeId);
  // A raw pointer: the node must keep its address for as long as it holds the target.
  target->Node = this;
  target->NodeId = NodeId;
  Targets.push_back(std::move(target));
  return Targets.back().get();
}

// Links a LUN the way addTarget links a target. It accepts any id; a taken one is refused in
// CreateLun.
Lun* Node::addLun(std::unique_ptr<Lun> lun) {
  BugOn(lun == nullptr, "Lun is nil");
  Log().Debugf("Node(%s): Add lun(%d) to node(%s)", NodeId, lun->Id, NodeId);
  lun->Node = this;
  lun->NodeId = NodeId;
  Luns.push_back(std::move(lun));
  return Luns.back().get();
}

// Computed from Ind at each call, while CreateLun stores the result in the LUN: a later change of
// Ind does not reach LUNs that exist already.
std::string Node::GetNodeTPG() const { return TPGName(Ind); }

base::Error Node::CreateLun(const Volume& volume, int id) {
  // Checked before anything is built, so a refusal leaves the node unchanged. Only the id counts:
  // a volume already attached under another id is accepted.
  if (FindLunById(id) != nullptr) {
    return ErrorfWithCode(ExitCode::LunExist, "LUN #%d already attached", id);
  }
  auto lun = std::make_unique<Lun>();
  lun->Id = id;
  lun->NodeId = NodeId;
  lun->VolumeID = volume.VolumeID;
  lun->TPGName = GetNodeTPG();
  lun->State = ItemState::Dirty;
  addLun(std::move(lun));
  return nullptr;
}

base::Result<std::unique_ptr<Node>> NewNode(std::string id, uint16_t rrtpi) {
  // Only the length is checked, not the characters. On failure the node is null and the error is
  // set.
  if (id.size() != NodeIdLength) {
    return {nullptr, ErrorfWithCode(ExitCode::InvParams, "Invalid length(%d) of host id(%s)",
                                    id.size(), id)};
  }
  auto node = std::make_unique<Node>();
  node->NodeId = std::move(id);
  node->NodeState = std::string(NodeStateOffline);
  node->Enabled = true;
  node->RRTPI = rrtpi;
  node->State = ItemState::Dirty;
  return {std::move(node), nullptr};
}

// Lun

std::string LunKeyChar(int id) {
  // The id becomes one UTF-8 character, not decimal digits: 65 gives "A", and 200 gives the two
  // bytes C3 88. Id 0 gives a single zero byte, so the key must be handled with its length and not
  // as a C string.
  std::string out;
  // A negative id converts past U+10FFFF, which gives U+FFFD too.
  base::AppendRune(out, static_cast<char32_t>(id));
  return out;
}

const std::vector<codec::Field<Lun>>& Lun::Schema() {
  static const std::vector<codec::Field<Lun>> fields = {
      codec::Member<Lun>("Id", &Lun::Id),
      codec::Member<Lun>("NodeId", &Lun::NodeId),
      codec::Member<Lun>("VolumeID", &Lun::VolumeID),
      codec::Member<Lun>("TPGName", &Lun::TPGName),
  };
  return fields;
}

std::string Lun::ToString() const {
  return base::Sprintf("{%d %s %s %s}", Id, NodeId, VolumeID, TPGName);
}

// Needs both links, the LUN's node and that node's group, since LunsPrefix checks the second. LUN
// 65 ends up at the node's prefix followed by "/A".
std::string Lun::GetKey() const {
  BugOn(Node == nullptr, "Node pointer is nil");
  return Node->LunsPrefix() + "/" + LunKeyChar(Id);
}

base::Result<std::string> Lun::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal lun %v: %v");
}

base::Error Lun::FromData(std::string_view data, uint64_t generation) {
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal lun %v: %v");
}

// NodeTTL

const std::vector<codec::Field<NodeTTL>>& NodeTTL::Schema() {
  static const std::vector<codec::Field<NodeTTL>> fields = {
      codec::Member<NodeTTL>("NodeId", &NodeTTL::NodeId),
  };
  return fields;
}

std::string NodeTTL::ToString() const { return base::Sprintf("{%s}", NodeId); }

std::string NodeTTL::GetKey() const {
  BugOn(NodeId.empty(), "NodeId  is empty");
  // Unlike in Node::GetKey, no "/" is added, so any separator has to be part of the prefix. With
  // an empty id the key would be the bare prefix, hence the check above.
  return std::string(NodeTTLPrefix) + NodeId;
}

base::Result<std::string> NodeTTL::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal node TTL %v: %v");
}

base::Error NodeTTL::FromData(std::string_view data, uint64_t generation) {
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal node TTL %v: %v");
}

// NodeInfo

const std::vector<codec::Field<MonitoringAddr>>& MonitoringAddr::Schema() {
  // IsStatic is not in the schema, although ToString prints it.
  static const std::vector<codec::Field<MonitoringAddr>> fields = {
      codec::Member<MonitoringAddr>("Ip", &MonitoringAddr::Ip),
      codec::Member<MonitoringAddr>("Port", &MonitoringAddr::Port),
  };
  return fields;
}

std::string MonitoringAddr::ToString() const {
  return base::Sprintf("{%s %d %t}", Ip, Port, IsStatic);
}

const std::vector<codec::Field<NodeInfo>>& NodeInfo::Schema() {
  static const std::vector<codec::Field<NodeInfo>> fields = {
      codec::Member<NodeInfo>("NodeId", &NodeInfo::NodeId),
      codec::Member<NodeInfo>("MonitoringAddr", &NodeInfo::MonitoringAddr),
      codec::Member<NodeInfo>("RedirectPortal", &NodeInfo::RedirectPortal),
  };
  return fields;
}

std::string NodeInfo::ToString() const {
  return base::Sprintf("{%s %v %v}", NodeId, MonitoringAddr, RedirectPortal);
}

std::string NodeInfo::GetKey() const {
  BugOn(NodeId.empty(), "NodeId  is empty");
  return std::string(NodeInfoPrefix) + NodeId;
}

base::Result<std::string> NodeInfo::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal node info %v: %v");
}

base::Error NodeInfo::FromData(std::string_view data, uint64_t generation) {
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal node info %v: %v");
}

std::string NodeInfo::GetMonitoringAddr() const {
  // Joined as a URL's host and port: an IPv6 address without its brackets reaches nobody.
  if (MonitoringAddr.Ip.find(':') != std::string::npos && MonitoringAddr.Ip.front() != '[') {
    // "fe80::1" with port 9000 gives "[fe80::1]:9000". An address that already starts with a
    // bracket, or has no colon, takes the plain form below.
    return "[" + MonitoringAddr.Ip + "]:" + std::to_string(MonitoringAddr.Port);
  }
  return MonitoringAddr.Ip + ":" + std::to_string(MonitoringAddr.Port);
}

// True only for a nonzero port with a literal IPv4 or IPv6 address. A host name, an empty address
// or an IPv6 address in brackets gives false, as inet_pton parses none of them.
bool NodeInfo::KnownRedirectPortal() const {
  if (RedirectPortal.Port == 0) return false;
  const std::string& addr = RedirectPortal.Addr;
  if (addr.find('\0') != std::string::npos) return false;
  // Sized for IPv6, which also holds the 4 bytes of an IPv4 address. Only the return value is
  // used.
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, addr.c_str(), buf) == 1 || inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

}  // namespace core
