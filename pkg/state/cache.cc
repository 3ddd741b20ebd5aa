/*
 * Converts the groups applied on this node to a JSON file and back. Write copies live groups into
 * the Cache's own fields, encodes those fields and swaps the file in; Read fills the same fields
 * from the file and then builds new target groups from them. Either call therefore replaces what
 * the other left in Groups, and Read may also replace NodeId, which State::Start then compares
 * with its own. The State methods at the end build a short-lived Cache for each call.
 */
#include "pkg/state/cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "pkg/core/codec.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/state/state.h"

namespace state {

namespace {

using core::Json;

// Lists are written as Go writes a list that was never appended to: null when empty.
template <class T, class F>
base::Result<Json> ListToJson(const std::vector<T>& list, F&& item) {
  if (list.empty()) return {Json(nullptr), nullptr};
  Json arr = Json::array();
  for (const auto& v : list) {
    auto [j, err] = item(v);
    if (err) return {Json(), err};
    arr.push_back(std::move(j));
  }
  return {std::move(arr), nullptr};
}

// The first LUN that fails to encode ends the whole encoding: its error passes up through both
// ListToJson levels, so no partial document comes out. The directory is not part of the document.
base::Result<Json> EncodeCache(const Cache& c) {
  auto [groups, err] = ListToJson(c.Groups, [](const CacheEntry& e) -> base::Result<Json> {
    auto [luns, lerr] =
        ListToJson(e.Luns, [](const core::Lun& l) { return core::codec::EncodeObject(l); });
    if (lerr) return {Json(), lerr};
    auto [targets, terr] = ListToJson(e.Targets, [](const std::string& wwn) {
      return base::Result<Json>{core::codec::ToJson(wwn), nullptr};
    });
    if (terr) return {Json(), terr};
    Json obj = Json::object();
    obj["GroupID"] = e.GroupID;
    obj["GroupType"] = e.GroupType;
    obj["Luns"] = std::move(luns);
    obj["Targets"] = std::move(targets);
    return {std::move(obj), nullptr};
  });
  if (err) return {Json(), err};
  Json root = Json::object();
  root["Epoch"] = c.Epoch;
  root["NodeId"] = c.NodeId;
  root["Groups"] = std::move(groups);
  return {std::move(root), nullptr};
}

// A member that is absent or null leaves the value as it is.
template <class T>
base::Error Member(const Json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return core::codec::FromJson(*it, out, key);
}

// Appends to c->Groups, so the caller clears it first. On an error the entries decoded so far, and
// a NodeId already taken from the file, stay in the Cache.
base::Error DecodeCache(const Json& root, Cache* c) {
  if (!root.is_object()) return core::codec::TypeError(root, "object", "");
  if (auto err = Member(root, "NodeId", &c->NodeId)) return err;
  auto it = root.find("Groups");
  // Success with no groups: null is what EncodeCache writes for an empty list.
  if (it == root.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return core::codec::TypeError(*it, "array", "Groups");
  for (const Json& g : *it) {
    if (!g.is_object()) return core::codec::TypeError(g, "object", "Groups");
    CacheEntry e;
    if (auto err = Member(g, "GroupID", &e.GroupID)) return err;
    if (auto err = Member(g, "GroupType", &e.GroupType)) return err;
    if (auto err = Member(g, "Luns", &e.Luns)) return err;
    if (auto err = Member(g, "Targets", &e.Targets)) return err;
    c->Groups.push_back(std::move(e));
  }
  return nullptr;
}

}  // namespace

Cache NewCache(std::string node_id, std::string dir) {
  Cache c;
  c.NodeId = std::move(node_id);
  c.dir = std::move(dir);
  return c;
}

// The fields are replaced before anything reaches the disk, so after a failed write they describe
// the new groups while the file still holds the old ones.
base::Error Cache::Write(int64_t epoch, const std::vector<const core::TargetGroup*>& groups) {
  Epoch = epoch;
  Groups.clear();
  for (const core::TargetGroup* g : groups) {
    const core::Node* node = g->FindNodeById(NodeId);
    core::BugOn(node == nullptr, "Can't find node %s", NodeId);
    CacheEntry e{.GroupID = g->Id, .GroupType = g->Type};
    for (const auto& l : node->Luns) e.Luns.push_back(*l);
    for (const auto& t : node->Targets) e.Targets.push_back(t->WWN);
    Groups.push_back(std::move(e));
  }
  auto [json, err] = EncodeCache(*this);
  if (err) {
    core::Log().Errorf("Failed to encode Cache to json: %v", err);
    return err;
  }
  const std::string data = core::codec::Dump(json);

  // In the same directory as the final file, because rename cannot cross filesystems. mkstemp
  // fills in the X's in place, so tmp then holds the real name.
  std::string tmp = dir + "/tmp.XXXXXX";
  const int fd = ::mkstemp(tmp.data());  // 0600
  if (fd < 0) {
    auto cerr = base::PathErr("open", dir + "/tmp.*", errno);
    core::Log().Errorf("Failed to create temp file: %v", cerr);
    return cerr;
  }
  bool renamed = false;
  // Holds references, so it sees renamed change later, and is declared after both variables so
  // that it is destroyed before them. Every return below passes through it.
  struct RemoveTemp {
    const std::string& path;
    const bool& renamed;
    ~RemoveTemp() {
      if (!renamed) ::unlink(path.c_str());
    }
  } remove_temp{tmp, renamed};

  const ssize_t n = ::write(fd, data.data(), data.size());
  // One write must take everything: 4096 accepted out of 5000 bytes counts as a failure, and the
  // old file stays.
  if (n < 0 || static_cast<size_t>(n) != data.size()) {
    // Built before the close below, which could overwrite errno.
    auto werr = n < 0 ? base::PathErr("write", tmp, errno)
                      : base::NewError(base::Sprintf("write %s: short write", tmp));
    core::Log().Errorf("Failed to write file %s, err=%v", tmp, werr);
    ::close(fd);
    return werr;
  }
  // Checked because some filesystems report a failed write only at close.
  if (::close(fd) != 0) {
    auto cerr = base::PathErr("close", tmp, errno);
    core::Log().Errorf("Failed to close file %s, err=%v", tmp, cerr);
    return cerr;
  }
  const std::string path = getCacheFilePath();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error rerr{std::shared_ptr<const base::ErrorBase>(
        std::make_shared<base::LinkError>("rename", tmp, path, base::ErrnoError(errno)))};
    core::Log().Errorf("Can't rename %s -> %s, err=%v", tmp, path, rerr);
    return rerr;
  }
  renamed = true;
  core::Log().Debugf("cache saved at %s", path);
  return nullptr;
}

base::Result<std::map<std::string, std::unique_ptr<core::TargetGroup>>> Cache::Read() {
  const std::string path = getCacheFilePath();
  struct stat st;
  // Just a missing file gives ErrNotExist, on which State::Start resets the kernel state. Other
  // stat failures fall through to the open, and the errors from there on stop the start instead.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {{}, core::ErrNotExist};
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    return {{},
            core::Errorf(base::PathErr("open", path, errno ? errno : EIO),
                         "Unable to read cache file %s", path)};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return {{},
            core::Errorf(base::PathErr("read", path, errno ? errno : EIO),
                         "Unable to read cache file %s", path)};
  }
  auto [json, perr] = core::codec::Parse(ss.str());
  if (perr) return {{}, core::Errorf(perr, "Can't decode cache")};
  Groups.clear();
  if (auto derr = DecodeCache(json, this)) return {{}, core::Errorf(derr, "Can't decode cache")};

  std::map<std::string, std::unique_ptr<core::TargetGroup>> out;
  for (const CacheEntry& e : Groups) {
    // Entries with the same GroupID share one group. With g1 as ISCSI and then g1 as FC, the group
    // keeps type ISCSI, and its single node is handed the LUNs and targets of both.
    auto& group = out[e.GroupID];
    if (!group) {
      core::Log().Debugf("cache: add group %s (%s)", e.GroupID, e.GroupType);
      group = std::make_unique<core::TargetGroup>();
      group->Id = e.GroupID;
      group->Name = "# restored #";
      group->Type = e.GroupType;
      auto node = std::make_unique<core::Node>();
      node->NodeId = NodeId;
      group->addNode(std::move(node));
    }
    core::Node* node = group->Nodes.front().get();
    for (const core::Lun& l : e.Luns) {
      core::Log().Debugf("cache: [%s] add LUN %d -> %s (%s)", e.GroupID, l.Id, l.VolumeID,
                         l.TPGName);
      node->addLun(std::make_unique<core::Lun>(l));
    }
    for (const std::string& wwn : e.Targets) {
      core::Log().Debugf("cache: [%s] add %s", e.GroupID, wwn);
      auto t = std::make_unique<core::Target>();
      t->WWN = wwn;
      // The file stores no fabric per target, so the entry's group type supplies it.
      t->Fabric = e.GroupType;
      node->addTarget(std::move(t));
    }
  }
  return {std::move(out), nullptr};
}

base::Error State::doWriteCache() {
  core::Log().Debugf("Write cache");
  std::vector<const core::TargetGroup*> groups;
  // Borrowed pointers, used just until Write returns; Groups must not change meanwhile. Start
  // calls this with Mutex held.
  for (const auto& [id, g] : Groups) groups.push_back(g.get());
  Cache cache = NewCache(StateCfg.NodeId, options_.run_dir);
  return cache.Write(0, groups);
}

std::string State::CacheFilePath() const {
  return NewCache(StateCfg.NodeId, options_.run_dir).getCacheFilePath();
}

}  // namespace state
