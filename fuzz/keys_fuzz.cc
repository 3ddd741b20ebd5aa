// Key parsing and the restore readers over a listing of "/tcm" as the store may hold it. The
// readers stop the process on a record this system cannot have written (a value that does not
// decode as its key's kind, a group record naming another group, a node index or an initiator
// given twice in one group): such pairs are left out here, as a store written by us never holds
// them. Whatever else the listing holds must come back as consistent trees.
//
// Input: lines "key<TAB>value"; a line without a tab is a key with an empty value.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/path.h"
#include "fuzz/check.h"
#include "pkg/core/keys.h"

namespace {

using fuzz::Check;

template <class R>
std::unique_ptr<R> Decode(const kvstore::KV& kv) {
  auto r = std::make_unique<R>();
  if (r->FromData(kv.Value, kv.Generation) != nullptr) return nullptr;
  return r;
}

// The node a value names ("" for none); nothing when it does not decode.
template <class R>
std::optional<std::string> NamedNode(const kvstore::KV& kv) {
  auto r = Decode<R>(kv);
  if (!r) return std::nullopt;
  return r->NodeId;
}

// What a group's pairs must come back as.
struct Want {
  int groups = 0;  // group records under the id
  int nodes = 0;
  std::set<std::string> node_ids;
  int initiators = 0;
  int targets = 0;  // of a node listed in the group
  int luns = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  kvstore::KVList listing;
  std::map<std::string, Want> want;
  std::map<std::string, std::set<uint32_t>> inds;
  std::map<std::string, std::set<std::string>> wwns;
  // Targets and LUNs hang from nodes filed before them; counted once every node is known.
  std::multimap<std::string, std::pair<core::KeyType, std::string>> hanging;
  int volumes = 0;
  size_t at = 0;
  for (uint64_t gen = 1; at <= in.size(); ++gen) {
    size_t end = in.find('\n', at);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    kvstore::KV kv;
    kv.Key = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) kv.Value = std::string(line.substr(tab + 1));
    kv.Generation = gen;
    const core::KeyType type = core::GetKeyType(kv);
    const std::string id = core::GetTargetGroupIdFromKey(kv.Key);
    Check(id.find('/') == std::string::npos, "a group id is one path element");
    bool keep = true;
    switch (type) {
      case core::TargetGroupKey: {
        auto g = Decode<core::TargetGroup>(kv);
        keep = g && g->Id == id;
        if (keep) ++want[id].groups;
        break;
      }
      case core::NodeKey: {
        auto n = Decode<core::Node>(kv);
        keep = n && n->Ind < core::MaxNodes && inds[id].insert(n->Ind).second;
        if (keep) {
          ++want[id].nodes;
          want[id].node_ids.insert(n->NodeId);
        }
        break;
      }
      case core::InitiatorKey: {
        auto i = Decode<core::Initiator>(kv);
        keep = i && wwns[id].insert(i->WWN).second;
        if (keep) ++want[id].initiators;
        break;
      }
      case core::TargetKey: {
        auto t = Decode<core::Target>(kv);
        keep = t != nullptr;
        if (keep) hanging.emplace(id, std::make_pair(type, t->NodeId));
        break;
      }
      case core::LunKey: {
        auto l = Decode<core::Lun>(kv);
        keep = l != nullptr;
        if (keep) hanging.emplace(id, std::make_pair(type, l->NodeId));
        break;
      }
      case core::NodeStatusKey:
      case core::NodeInfoKey:
        // The node readers take the node from a key under "/nodes"; a value naming one wins.
        if (kv.Key.find("/nodes") != std::string::npos) {
          const bool info = type == core::NodeInfoKey;
          auto named = info ? NamedNode<core::NodeInfo>(kv) : NamedNode<core::NodeTTL>(kv);
          if (named) {
            const std::string got =
                info ? core::RestoreNodeInfo(kv)->NodeId : core::RestoreNodeTTL(kv)->NodeId;
            Check(got == *named || (named->empty() && got == base::Base(kv.Key)),
                  "a node record names the node of its key");
          }
        }
        break;
      case core::VolumeKey:
        keep = Decode<core::Volume>(kv) != nullptr;
        if (keep) ++volumes;
        break;
      default:
        break;
    }
    if (keep) listing.push_back(std::make_shared<const kvstore::KV>(std::move(kv)));
  }
  for (const auto& [id, what] : hanging) {
    Want& w = want[id];
    // The first node of an id wins a lookup: any node listed under the id will do.
    if (w.node_ids.count(what.second) == 0) continue;
    (what.first == core::TargetKey ? w.targets : w.luns)++;
  }

  auto [groups, err] = core::Keys2TargetGroups(listing);
  Check(err == nullptr, "reading groups never fails");
  size_t expected_groups = 0;
  for (const auto& [id, w] : want) expected_groups += w.groups == 1;
  Check(groups.size() == expected_groups, "one group per id with exactly one group record");
  for (const auto& g : groups) {
    const Want& w = want[g->Id];
    Check(w.groups == 1, "a group comes from its one record");
    Check(static_cast<int>(g->Nodes.size()) == w.nodes, "every node of the group is read");
    Check(static_cast<int>(g->Initiators.size()) == w.initiators, "every initiator is read");
    int targets = 0, luns = 0;
    for (const auto& n : g->Nodes) {
      Check(n->TargetGroup == g.get(), "a node points to its group");
      for (const auto& t : n->Targets) {
        Check(t->Node == n.get() && t->NodeId == n->NodeId, "a target hangs from its node");
      }
      for (const auto& l : n->Luns) {
        Check(l->Node == n.get() && l->NodeId == n->NodeId, "a LUN hangs from its node");
      }
      targets += static_cast<int>(n->Targets.size());
      luns += static_cast<int>(n->Luns.size());
    }
    Check(targets == w.targets && luns == w.luns, "every target and LUN of a node is read");
    for (const auto& [wwn, i] : g->Initiators) {
      Check(i->TargetGroup == g.get() && i->WWN == wwn, "an initiator is filed under its name");
    }
  }
  auto [vols, verr] = core::Keys2Volumes(listing);
  Check(verr == nullptr && static_cast<int>(vols.size()) == volumes, "every volume is read");
  return 0;
}
