// Membership snapshots of the storage cluster and the difference of two of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolmar2::keyvalue {

enum MemberStatus : int64_t {
  MemberStatusDown = 0,
  MemberStatusFollower = 1,
  MemberStatusLeader = 2,
};

// "MemberStatusDown", ...; "Undefined" for any other value.
std::string String(MemberStatus s);

struct Member {
  std::vector<std::string> Endpoints;
  MemberStatus Status = MemberStatusDown;
  std::string NodeId;

  Member Clone() const;
  // Same node id, same status and the same endpoints (counted with repetitions).
  bool Equals(const Member& o) const;
  // Same node id and at least one common endpoint: the same member, possibly changed.
  bool IsIdentical(const Member& o) const;
  // For log fields: {[endpoints] status node_id}.
  std::string ToString() const;

  bool operator==(const Member&) const = default;
};

struct ModifiedMember {
  Member Before;
  Member After;
  bool operator==(const ModifiedMember&) const = default;
};

struct LeaderChangeResult {
  std::optional<Member> old_leader;
  std::optional<Member> new_leader;
  bool changed = false;
};

class MemberEventDiff {
 public:
  const std::vector<Member>& Added() const { return add_; }
  const std::vector<Member>& Deleted() const { return del_; }
  const std::vector<ModifiedMember>& Modified() const { return mod_; }
  LeaderChangeResult LeaderChange() const;
  // Leaders and the epoch flag do not count.
  bool IsEmpty() const { return add_.empty() && del_.empty() && mod_.empty(); }
  bool EpochChanged() const { return epoch_changed_; }

 private:
  friend struct MemberEvent;
  std::vector<Member> add_;
  std::vector<Member> del_;
  std::vector<ModifiedMember> mod_;
  std::optional<Member> old_leader_;
  std::optional<Member> new_leader_;
  bool epoch_changed_ = false;
};

// One membership snapshot. Snapshots are values: a receiver owns its copy.
struct MemberEvent {
  int64_t Epoch = 0;
  std::vector<Member> Members;

  MemberEvent Clone() const;
  // Difference from the older snapshot to this one.
  MemberEventDiff Diff(const MemberEvent& older) const;
  // The first leader, or none.
  std::optional<Member> GetLeader() const;
  bool IsEmpty() const { return Epoch == 0 && Members.empty(); }
  std::string ToString() const;

  bool operator==(const MemberEvent&) const = default;
};

}  // namespace tolmar2::keyvalue
