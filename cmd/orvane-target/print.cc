/*
 * Builds the printed JSON of a target group from the separately encoded records of the group and
 * of what it holds. GroupJson encodes the group's own fields and then adds its nodes and
 * initiators; a node goes through NodeJson, which adds targets and LUNs with the help of ListJson.
 * InsertBefore puts each of these lists at its place among the members. The first encoding error
 * ends the build and is returned in place of a partial result.
 */
#include "cmd/orvane-target/print.h"

#include <string>
#include <utility>

namespace cmd::orvane_target {

namespace {

using core::Json;

// obj with (name, value) placed just before the member `before`.
Json InsertBefore(const Json& obj, std::string_view before, const std::string& name, Json value) {
  Json out = Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // If obj has no member called before, the copy comes back without name.
    if (it.key() == before) out[name] = std::move(value);
    out[it.key()] = it.value();
  }
  return out;
}

template <class List>
base::Result<Json> ListJson(const List& list) {
  Json arr = Json::array();
  for (const auto& item : list) {
    auto res = core::codec::EncodeObject(*item);
    if (res.err) return res;
    arr.push_back(std::move(res.value));
  }
  return {std::move(arr), nullptr};
}

base::Result<Json> NodeJson(const core::Node& node) {
  auto [obj, err] = core::codec::EncodeObject(node);
  if (err) return {Json(), err};
  if (!node.Targets.empty()) {
    auto targets = ListJson(node.Targets);
    if (targets.err) return targets;
    obj = InsertBefore(obj, "RRTPI", "Targets", std::move(targets.value));
  }
  if (!node.Luns.empty()) {
    auto luns = ListJson(node.Luns);
    if (luns.err) return luns;
    // Inserted before the same member as Targets but after it in time, so Luns lands between
    // Targets and RRTPI.
    obj = InsertBefore(obj, "RRTPI", "Luns", std::move(luns.value));
  }
  return {std::move(obj), nullptr};
}

}  // namespace

base::Result<Json> GroupJson(const core::TargetGroup& group) {
  auto [obj, err] = core::codec::EncodeObject(group);
  if (err) return {Json(), err};
  if (!group.Nodes.empty()) {
    Json nodes = Json::array();
    for (const auto& n : group.Nodes) {
      auto res = NodeJson(*n);
      if (res.err) return res;
      nodes.push_back(std::move(res.value));
    }
    obj = InsertBefore(obj, "ACL", "Nodes", std::move(nodes));
  }
  if (!group.Initiators.empty()) {
    Json initiators = Json::object();
    for (const auto& [wwn, in] : group.Initiators) {
      auto res = core::codec::EncodeObject(*in);
      if (res.err) return res;
      initiators[wwn] = std::move(res.value);
    }
    obj = InsertBefore(obj, "ACL", "Initiators", std::move(initiators));
  }
  return {std::move(obj), nullptr};
}

}  // namespace cmd::orvane_target
