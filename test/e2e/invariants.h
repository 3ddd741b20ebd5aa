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

class InvariantChecker {
 public:
  // Takes more of the history, in generation order; changes of keys outside the volume records
  // are ignored, a change taken before (its generation and key) is skipped.
  void Add(const std::vector<Change>& changes);
  // Every violation of the history so far against the whole revocation log.
  std::vector<Violation> Check(const std::vector<Revoke>& revokes) const;

 private:
  uint64_t last_generation_ = 0;
  std::set<std::string> keys_at_last_;  // the keys taken at last_generation_
  std::map<std::string, std::vector<Change>> versions_;  // volume key -> its changes
};

}  // namespace e2e
