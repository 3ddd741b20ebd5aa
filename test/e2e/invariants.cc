/*
 * Checks the stored history of volume records against rules on access states, epochs and revokes.
 * Add collects the changes per key; Check then takes in new revokes and lets Advance walk each
 * key's versions from where its Walk stopped, so repeated checks do not redo old work. Violations
 * that no later input can undo go to found_, while missing revokes wait in unrevoked_ until a
 * matching log entry clears them. Revokes must be taken in before the walk, and versions are kept
 * so that Restart can judge them afresh.
 */
#include "test/e2e/invariants.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/path.h"
#include "base/sprintf.h"
#include "pkg/core/volume.h"

namespace e2e {
namespace {

using States = std::map<std::string, int>;  // port group -> access state

// What Advance compares between versions of a record. With ao_count above 1, `ao` holds just the
// first name met.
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

}  // namespace

std::string ToString(const std::vector<Violation>& violations) {
  std::string out;
  for (const auto& v : violations) {
    out += base::Sprintf("%s %s@%d: %s\n", v.rule, v.key, v.generation, v.what);
  }
  return out;
}

// Changes must come in ascending generation. If key A of generation 7 was taken and a later batch
// holds 7 for A and B, A is skipped and B is added.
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

// Forgets the verdicts but keeps versions_, so the next walk starts again from each key's first
// version.
void InvariantChecker::Restart() {
  walks_.clear();
  found_.clear();
  unrevoked_.clear();
  revokes_seen_ = 0;
  revoked_.clear();
}

// Goes by the revoke's end time, strictly inside the interval: with versions at 100 and 200, an
// end at 150 counts, but one at 100 or 200 does not.
bool InvariantChecker::Revoked(const std::string& id, int64_t after, int64_t before) const {
  auto it = revoked_.find(id);
  if (it == revoked_.end()) return false;
  for (int64_t end : it->second) {
    if (end > after && end < before) return true;
  }
  return false;
}

void InvariantChecker::Advance(const std::string& key, const std::vector<Change>& changes,
                               Walk& w) {
  const std::string id = key.substr(core::VolumesPrefix.size());
  for (; w.next < changes.size(); w.next++) {
    const Change& c = changes[w.next];
    const size_t index = w.next;
    auto report = [&](const char* rule, std::string what) {
      found_.push_back({key, index, {rule, key, c.generation, std::move(what)}});
    };
    // A removed record ends the comparison: with alive false, a record created later under this
    // key is not held to the old epoch or states.
    if (c.flags == kDeleted || c.flags == kExpired) {
      w.alive = false;
      w.last_ao.clear();
      w.last_ao_time = 0;
      continue;
    }
    auto v = Decode(c);
    if (v.err) {
      report("undecodable", base::ErrText(v.err));
      // The walk state stays at the last version that decoded, and the next one is compared with
      // that.
      continue;
    }
    const Version& cur = v.value;
    if (cur.ao_count > 1) {
      report("two-ao", base::Sprintf("%d port groups active/optimized", cur.ao_count));
    }
    // Epochs are compared within one target group only. There, 5 followed by 4 is "epoch-fell",
    // and changed states with 5 followed by 5 are "epoch-flat".
    const bool same_group = w.alive && w.target_group == cur.target_group;
    if (same_group && cur.epoch < w.epoch) {
      report("epoch-fell", base::Sprintf("epoch %d after %d", cur.epoch, w.epoch));
    } else if (same_group && cur.states != w.states && cur.epoch <= w.epoch) {
      report("epoch-flat",
             base::Sprintf("access states changed, epoch %d after %d", cur.epoch, w.epoch));
    }
    // The first path given on attaching to a group has no earlier holder to revoke, so it is
    // exempt.
    const bool attach = !cur.target_group.empty() && (!w.alive || w.target_group.empty());
    // last_ao outlives versions that name no path: a, none, b still needs a revoke after the last
    // version naming a, while a, none, a needs none.
    if (!cur.ao.empty() && cur.ao != w.last_ao && !attach &&
        !Revoked(id, w.last_ao_time, c.time_ns)) {
      unrevoked_[key].push_back(
          {index,
           id,
           w.last_ao_time,
           c.time_ns,
           {"no-revoke", key, c.generation,
            base::Sprintf("%s named active/optimized after %s without a revoke between", cur.ao,
                          w.last_ao.empty() ? "none" : w.last_ao)}});
    }
    if (!cur.ao.empty()) {
      w.last_ao = cur.ao;
      w.last_ao_time = c.time_ns;
    }
    w.alive = true;
    w.target_group = cur.target_group;
    w.states = cur.states;
    w.epoch = cur.epoch;
  }
}

std::vector<Violation> InvariantChecker::Check(const std::vector<Revoke>& revokes) {
  // The log counts as continued if the entry last taken in is still at its place; a shorter or
  // different log starts everything over.
  const bool continued = revokes.size() >= revokes_seen_ && (revokes_seen_ == 0 || [&] {
                           const Revoke& r = revokes[revokes_seen_ - 1];
                           return r.t_start == last_revoke_.t_start &&
                                  r.t_end == last_revoke_.t_end && r.path == last_revoke_.path &&
                                  r.result == last_revoke_.result;
                         }());
  if (!continued) Restart();
  for (; revokes_seen_ < revokes.size(); revokes_seen_++) {
    const Revoke& r = revokes[revokes_seen_];
    // The volume id is the directory just above the final "blokk": a path ending in "vol1/blokk"
    // is filed under "vol1". Revokes that did not end "ok" prove nothing and are passed over.
    if (r.result != "ok" || base::Base(r.path) != "blokk") continue;
    revoked_[base::Base(base::Dir(r.path))].push_back(r.t_end);
  }
  if (!revokes.empty()) last_revoke_ = revokes.back();
  for (const auto& [key, changes] : versions_) Advance(key, changes, walks_[key]);
  // A revoke logged since may clear a version found lacking one.
  for (auto it = unrevoked_.begin(); it != unrevoked_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const Unrevoked& u) { return Revoked(u.id, u.after, u.before); });
    it = list.empty() ? unrevoked_.erase(it) : std::next(it);
  }
  // In the order of the records and their versions, a version's own violations as found.
  std::vector<Found> all = found_;
  for (const auto& [key, list] : unrevoked_) {
    for (const auto& u : list) all.push_back({key, u.index, u.violation});
  }
  // Stability matters for equal key and index: violations from found_ stay ahead of a missing
  // revoke of the same version.
  std::stable_sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    return a.key != b.key ? a.key < b.key : a.index < b.index;
  });
  std::vector<Violation> out;
  for (auto& f : all) out.push_back(std::move(f.violation));
  return out;
}

// value_bytes sums the record values alone, without keys or container overhead.
CheckerFootprint InvariantChecker::Footprint() const {
  CheckerFootprint f;
  f.keys = versions_.size();
  for (const auto& [key, changes] : versions_) {
    f.versions += changes.size();
    for (const auto& c : changes) f.value_bytes += c.value.size();
  }
  for (const auto& [id, ends] : revoked_) f.revokes += ends.size();
  for (const auto& [key, list] : unrevoked_) f.unrevoked += list.size();
  return f;
}

}  // namespace e2e
