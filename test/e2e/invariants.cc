#include "test/e2e/invariants.h"

#include <optional>

#include "base/path.h"
#include "base/sprintf.h"
#include "pkg/core/volume.h"

namespace e2e {
namespace {

using States = std::map<std::string, int>;  // port group -> access state

struct Version {
  States states;
  std::string ao;  // the active/optimized port group, empty when none
  int ao_count = 0;
  std::string target_group;
  uint64_t epoch = 0;
};

base::Result<Version> Decode(const Change& c) {
  core::Volume v;
  if (auto err = v.FromData(c.value, c.generation)) return {{}, err};
  Version out;
  for (const auto& [name, tpg] : v.TPGS) {
    out.states[name] = tpg.AccessState;
    if (tpg.AccessState == core::ActiveOptimized) {
      out.ao_count++;
      if (out.ao.empty()) out.ao = name;
    }
  }
  out.target_group = v.TargetGroup;
  out.epoch = v.Epoch;
  return {out, nullptr};
}

// The revoke path of a volume is "<volumes root>/<id>/blokk".
bool RevokesVolume(const Revoke& r, const std::string& id) {
  return base::Base(r.path) == "blokk" && base::Base(base::Dir(r.path)) == id;
}

}  // namespace

std::string ToString(const std::vector<Violation>& violations) {
  std::string out;
  for (const auto& v : violations) {
    out += base::Sprintf("%s %s@%d: %s\n", v.rule, v.key, v.generation, v.what);
  }
  return out;
}

void InvariantChecker::Add(const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    // One request writes all its keys under one generation: a generation seen before is skipped
    // only for the keys already taken from it.
    if (c.generation < last_generation_) continue;
    if (c.generation > last_generation_) {
      last_generation_ = c.generation;
      keys_at_last_.clear();
    }
    if (!keys_at_last_.insert(c.key).second) continue;
    if (c.key.rfind(core::VolumesPrefix, 0) != 0) continue;
    versions_[c.key].push_back(c);
  }
}

std::vector<Violation> InvariantChecker::Check(const std::vector<Revoke>& revokes) const {
  std::vector<Violation> out;
  for (const auto& [key, changes] : versions_) {
    const std::string id = key.substr(core::VolumesPrefix.size());
    std::optional<Version> prev;
    std::string last_ao;       // the port group the last version naming one named
    int64_t last_ao_time = 0;  // that version's commit
    for (const auto& c : changes) {
      auto report = [&](const char* rule, std::string what) {
        out.push_back({rule, key, c.generation, std::move(what)});
      };
      if (c.flags == kDeleted || c.flags == kExpired) {
        prev.reset();
        last_ao.clear();
        last_ao_time = 0;
        continue;
      }
      auto v = Decode(c);
      if (v.err) {
        report("undecodable", base::ErrText(v.err));
        continue;
      }
      const Version& cur = v.value;
      if (cur.ao_count > 1) {
        report("two-ao", base::Sprintf("%d port groups active/optimized", cur.ao_count));
      }
      const bool same_group = prev && prev->target_group == cur.target_group;
      if (same_group && cur.epoch < prev->epoch) {
        report("epoch-fell", base::Sprintf("epoch %d after %d", cur.epoch, prev->epoch));
      } else if (same_group && cur.states != prev->states && cur.epoch <= prev->epoch) {
        report("epoch-flat",
               base::Sprintf("access states changed, epoch %d after %d", cur.epoch, prev->epoch));
      }
      const bool attach = !cur.target_group.empty() && (!prev || prev->target_group.empty());
      if (!cur.ao.empty() && cur.ao != last_ao && !attach) {
        bool revoked = false;
        for (const auto& r : revokes) {
          if (r.result == "ok" && RevokesVolume(r, id) && r.t_end > last_ao_time &&
              r.t_end < c.time_ns) {
            revoked = true;
            break;
          }
        }
        if (!revoked) {
          report("no-revoke",
                 base::Sprintf("%s named active/optimized after %s without a revoke between",
                               cur.ao, last_ao.empty() ? "none" : last_ao));
        }
      }
      if (!cur.ao.empty()) {
        last_ao = cur.ao;
        last_ao_time = c.time_ns;
      }
      prev = cur;
    }
  }
  return out;
}

}  // namespace e2e
