// The invariants every scenario keeps, checked over every stored version of every volume record
// and the revocation log:
//   - never two active/optimized paths: no version has two port groups in state 0;
//   - epochs: within one life of a record (a deletion or expiry ends it) the epoch never falls,
//     and it rises on every version whose access states differ from the version before;
//   - revoke before a new node is named: a version naming port group N active/optimized, where
//     the last earlier version naming one named another (or none did), needs a successful revoke
//     of the volume's image that ended after that earlier version's commit and before this one's.
//     The attach version (the first with a target group) is exempt: explicit groups name the
//     preferred node there directly.
// A change of the record's target group (detach, or attach to another group) starts the epoch
// afresh, as a detach resets the port groups and the epoch.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "test/e2e/history.h"

namespace e2e {

struct Violation {
  std::string rule;  // "two-ao", "epoch-fell", "epoch-flat", "no-revoke", "undecodable"
  std::string key;
  uint64_t generation = 0;
  std::string what;
};

std::string ToString(const std::vector<Violation>& violations);

// What the checker holds, for a reader judging whether it keeps up with a long history.
struct CheckerFootprint {
  size_t keys = 0;         // volume records seen
  size_t versions = 0;     // their stored versions (and ends) taken
  size_t value_bytes = 0;  // the record texts kept
  size_t revokes = 0;      // successful revokes indexed
  size_t unrevoked = 0;    // versions still lacking a revoke before them
};

class InvariantChecker {
 public:
  // Takes more of the history, in generation order; changes of keys outside the volume records
  // are ignored, a change taken before (its generation and key) is skipped.
  void Add(const std::vector<Change>& changes);
  // Every violation of the history so far against the whole revocation log. Versions checked by
  // an earlier call are not decoded again while the log only grows: a long soak checks each once.
  std::vector<Violation> Check(const std::vector<Revoke>& revokes);
  CheckerFootprint Footprint() const;

 private:
  // One volume record's walk through its versions, where the last call left it.
  struct Walk {
    size_t next = 0;  // its first version not checked yet
    bool alive = false;
    std::string target_group;
    std::map<std::string, int> states;
    uint64_t epoch = 0;
    std::string last_ao;       // the port group the last version naming one named
    int64_t last_ao_time = 0;  // that version's commit
  };
  // A version naming a new node active/optimized with no revoke before it in the log so far: a
  // revoke that ended in (after, before) found later still clears it.
  struct Unrevoked {
    size_t index;  // of the version in its key's changes
    std::string id;
    int64_t after, before;
    Violation violation;
  };
  struct Found {
    std::string key;
    size_t index;
    Violation violation;
  };

  void Restart();
  bool Revoked(const std::string& id, int64_t after, int64_t before) const;
  void Advance(const std::string& key, const std::vector<Change>& changes, Walk& w);

  uint64_t last_generation_ = 0;
  std::set<std::string> keys_at_last_;                   // the keys taken at last_generation_
  std::map<std::string, std::vector<Change>> versions_;  // volume key -> its changes
  std::map<std::string, Walk> walks_;
  std::vector<Found> found_;  // every violation but a missing revoke, final
  std::map<std::string, std::vector<Unrevoked>> unrevoked_;  // by key
  // The revocation log as indexed: its length and last entry (a log that is no continuation of
  // it starts the checks afresh), and each volume's successful revokes' ends.
  size_t revokes_seen_ = 0;
  Revoke last_revoke_;
  std::map<std::string, std::vector<int64_t>> revoked_;
};

}  // namespace e2e
