/*
 * Compares membership snapshots and renders them as text. MemberEvent::Diff pairs the members of
 * two snapshots through IsIdentical, then uses Equals to tell a changed member from an untouched
 * one, and stores clones, so the diff outlives both snapshots. LeaderChange works later from the
 * leaders and the epoch flag that Diff recorded and needs no snapshot.
 */
#include "tolmar2/pkg/keyvalue/member.h"

#include "base/sprintf.h"

namespace tolmar2::keyvalue {

namespace {

// Endpoints of m equal to an endpoint of o; an endpoint of m counts once for every equal
// endpoint of o.
size_t EndpointMatch(const Member& m, const Member& o) {
  size_t n = 0;
  for (const auto& a : m.Endpoints) {
    for (const auto& b : o.Endpoints) {
      if (a == b) ++n;
    }
  }
  return n;
}

}  // namespace

std::string String(MemberStatus s) {
  switch (s) {
    case MemberStatusDown:
      return "MemberStatusDown";
    case MemberStatusFollower:
      return "MemberStatusFollower";
    case MemberStatusLeader:
      return "MemberStatusLeader";
  }
  return "Undefined";
}

Member Member::Clone() const { return Member{Endpoints, Status, NodeId}; }

bool Member::Equals(const Member& o) const {
  return NodeId == o.NodeId && Status == o.Status && Endpoints.size() == o.Endpoints.size() &&
         EndpointMatch(*this, o) == Endpoints.size();
}

bool Member::IsIdentical(const Member& o) const {
  // One shared endpoint is enough: {1,2} and {1,3} under the same node id give one match and so
  // are one member that changed, while {1} and {9} give none, which Diff reports as a removal and
  // an addition.
  return NodeId == o.NodeId && EndpointMatch(*this, o) > 0;
}

std::string Member::ToString() const {
  return base::Sprintf("{%v %s %s}", Endpoints, String(Status), NodeId);
}

LeaderChangeResult MemberEventDiff::LeaderChange() const {
  // Starts as changed and is lowered to the epoch flag only when both sides lack a leader or both
  // name the identical member.
  LeaderChangeResult r{old_leader_, new_leader_, true};
  if (!old_leader_ && !new_leader_) {
    r.changed = epoch_changed_;
  } else if (old_leader_ && new_leader_ && new_leader_->IsIdentical(*old_leader_)) {
    r.changed = epoch_changed_;
  }
  return r;
}

MemberEvent MemberEvent::Clone() const {
  MemberEvent e{Epoch, {}};
  e.Members.reserve(Members.size());
  for (const auto& m : Members) e.Members.push_back(m.Clone());
  return e;
}

MemberEventDiff MemberEvent::Diff(const MemberEvent& older) const {
  MemberEventDiff d;
  d.epoch_changed_ = Epoch != older.Epoch;
  std::vector<bool> matched(Members.size(), false);
  for (const auto& o : older.Members) {
    if (o.Status == MemberStatusLeader) d.old_leader_ = o.Clone();
    bool found = false;
    for (size_t i = 0; i < Members.size(); ++i) {
      const Member& m = Members[i];
      if (!o.IsIdentical(m)) continue;
      found = true;
      matched[i] = true;
      if (!o.Equals(m)) d.mod_.push_back(ModifiedMember{o.Clone(), m.Clone()});
      // The first identical member ends the search, so a later duplicate stays unmatched and is
      // added below.
      break;
    }
    if (!found) d.del_.push_back(o.Clone());
  }
  for (size_t i = 0; i < Members.size(); ++i) {
    const Member& m = Members[i];
    if (m.Status == MemberStatusLeader) d.new_leader_ = m.Clone();
    if (!matched[i]) d.add_.push_back(m.Clone());
  }
  return d;
}

std::optional<Member> MemberEvent::GetLeader() const {
  for (const auto& m : Members) {
    if (m.Status == MemberStatusLeader) return m.Clone();
  }
  return std::nullopt;
}

std::string MemberEvent::ToString() const {
  std::string out = base::Sprintf("{%d [", Epoch);
  for (size_t i = 0; i < Members.size(); ++i) {
    if (i > 0) out += " ";
    out += Members[i].ToString();
  }
  return out + "]}";
}

}  // namespace tolmar2::keyvalue
