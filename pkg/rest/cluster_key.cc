#include "pkg/rest/cluster_key.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "pkg/core/errors.h"

namespace rest {
namespace {

base::Error Malformed(std::string_view what) {
  return base::NewError("the stored cluster key is malformed: " + std::string(what));
}

int64_t UnixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool Number(const nlohmann::json& j, const char* name, uint64_t* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  *out = it->get<uint64_t>();
  return true;
}

bool Secret(const nlohmann::json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  auto [raw, err] = base::Base64Decode(it->get<std::string>());
  if (err || raw.size() != kClusterKeySize) return false;
  *out = std::move(raw);
  return true;
}

}  // namespace

base::Result<std::string> ClusterKeyRecord::GetData() const {
  if (Keys.current.secret.size() != kClusterKeySize) {
    return {"", base::NewError("a cluster key must be 32 bytes")};
  }
  nlohmann::ordered_json j;
  j["Id"] = Keys.current.id;
  j["Key"] = base::Base64Encode(Keys.current.secret);
  j["PreviousId"] = Keys.previous ? Keys.previous->id : 0;
  j["PreviousKey"] = Keys.previous ? base::Base64Encode(Keys.previous->secret) : "";
  j["Rotated"] = UnixSeconds(Keys.rotated);
  // Only while a rotation came soon after another: the record is as before otherwise.
  for (const ClusterKeys::Older& o : Keys.older) {
    nlohmann::ordered_json e;
    e["Id"] = o.key.id;
    e["Key"] = base::Base64Encode(o.key.secret);
    e["Replaced"] = UnixSeconds(o.replaced);
    j["Older"].push_back(std::move(e));
  }
  return {j.dump(), nullptr};
}

base::Error ClusterKeyRecord::FromData(std::string_view data, uint64_t generation) {
  nlohmann::json j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Malformed("not a JSON object");
  auto number = [&](const char* name, uint64_t* out) { return Number(j, name, out); };
  auto secret = [&](const char* name, std::string* out) { return Secret(j, name, out); };
  ClusterKeys keys;
  uint64_t prev_id = 0, rotated = 0;
  if (!number("Id", &keys.current.id) || keys.current.id == 0 ||
      !secret("Key", &keys.current.secret)) {
    return Malformed("no current key");
  }
  if (number("PreviousId", &prev_id) && prev_id != 0) {
    ClusterKey prev{prev_id, ""};
    if (!secret("PreviousKey", &prev.secret)) return Malformed("a previous id without its key");
    keys.previous = std::move(prev);
  }
  if (number("Rotated", &rotated)) {
    keys.rotated = base::TimePoint(std::chrono::seconds(rotated));
  }
  // Read by every version during an upgrade: what this one does not know of the replaced keys
  // (more of them, another shape) costs only those keys, which widen the redirect logins alone.
  if (auto it = j.find("Older"); it != j.end() && it->is_array()) {
    for (const nlohmann::json& e : *it) {
      if (keys.older.size() == kMaxOlderKeys) break;
      ClusterKeys::Older o;
      uint64_t replaced = 0;
      if (!e.is_object() || !Number(e, "Id", &o.key.id) || !Secret(e, "Key", &o.key.secret) ||
          !Number(e, "Replaced", &replaced)) {
        continue;
      }
      o.replaced = base::TimePoint(std::chrono::seconds(replaced));
      keys.older.push_back(std::move(o));
    }
  }
  Keys = std::move(keys);
  MarkRead(generation);
  return nullptr;
}

base::Result<std::string> NewClusterSecret() {
  std::string s(kClusterKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size())) != 1) {
    return {"", base::NewError("no random bytes for a cluster key")};
  }
  return {std::move(s), nullptr};
}

base::Result<ClusterKeys> LoadClusterKeys(core::Engine& eng) {
  ClusterKeyRecord rec;
  base::Error err = eng.Get(rec);
  if (!err) return {rec.Keys, nullptr};
  if (!core::IsNotExist(err)) return {{}, core::Error(err, "Can't read the cluster key")};
  auto [secret, serr] = NewClusterSecret();
  if (serr) return {{}, serr};
  ClusterKeyRecord made;
  made.Keys.current = ClusterKey{1, std::move(secret)};
  err = eng.TryPut(made);  // create-only: generation 0
  if (!err) return {made.Keys, nullptr};
  // Another program made it first (or the write went through before its answer was lost): the
  // stored key is the cluster's.
  ClusterKeyRecord won;
  if (eng.Get(won)) return {{}, core::Error(err, "Can't store a new cluster key")};
  return {won.Keys, nullptr};
}

base::Result<Rotation> RotateClusterKey(core::Engine& eng, base::TimePoint now) {
  if (auto err = LoadClusterKeys(eng).err) return {{}, err};
  ClusterKeyRecord rec;
  if (auto gerr = eng.Get(rec)) return {{}, core::Error(gerr, "Can't read the cluster key")};
  auto [secret, serr] = NewClusterSecret();
  if (serr) return {{}, serr};
  Rotation done;
  if (rec.Keys.previous && now < rec.Keys.rotated + kPreviousKeyGrace) {
    done.dropped = rec.Keys.previous->id;
    done.dropped_age = now - rec.Keys.rotated;
  }
  // A node that has not read the last rotation yet logs in to the redirect targets with the key
  // it replaced: kept while it may.
  std::vector<ClusterKeys::Older> older;
  if (rec.Keys.previous) older.push_back({*rec.Keys.previous, rec.Keys.rotated});
  for (ClusterKeys::Older& o : rec.Keys.older) older.push_back(std::move(o));
  std::erase_if(older, [&](const ClusterKeys::Older& o) {
    return now >= o.replaced + kKeyReadBy + kAuthWindow;
  });
  if (older.size() > kMaxOlderKeys) older.resize(kMaxOlderKeys);
  rec.Keys.older = std::move(older);
  rec.Keys.previous = rec.Keys.current;
  rec.Keys.current = ClusterKey{rec.Keys.previous->id + 1, std::move(secret)};
  rec.Keys.rotated = now;
  // Conditional on the generation read: a rotation beside this one fails one of the two.
  if (auto perr = eng.Put(rec)) {
    return {{},
            core::Error(perr, "Can't store the new cluster key (rotated meanwhile? run again)")};
  }
  done.current = rec.Keys.current.id;
  done.previous = rec.Keys.previous->id;
  return {done, nullptr};
}

KeySource StoreKeySource(core::Engine& eng) {
  return [&eng] { return LoadClusterKeys(eng); };
}

}  // namespace rest
