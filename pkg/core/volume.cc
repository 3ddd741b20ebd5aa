/*
 * Keeps a volume's record: its port groups with their access states, its limits, and its
 * conversion to and from stored data. The Schema lists tell the codec which members make up a
 * record, and GetKey, GetData and FromData tie that record to its key. The state methods work on
 * the TPGS map in memory and leave saving to the caller, to whom State set to Dirty signals a
 * change. Epoch counts access-state changes, while Reset sets it back to 0.
 */
#include "pkg/core/volume.h"

#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/record_io.h"
#include "pkg/core/target_group.h"

namespace core {

// The result is also the key in TPGS: index 0 gives "orvane_tpg_0".
std::string TPGName(uint64_t index) { return base::Sprintf("orvane_tpg_%d", index); }

const std::vector<codec::Field<TargetPortGroup>>& TargetPortGroup::Schema() {
  static const std::vector<codec::Field<TargetPortGroup>> fields = {
      codec::Member<TargetPortGroup>("Name", &TargetPortGroup::Name),
      codec::Member<TargetPortGroup>("Id", &TargetPortGroup::Id),
      codec::Member<TargetPortGroup>("Preferred", &TargetPortGroup::Preferred),
      codec::Member<TargetPortGroup>("AccessState", &TargetPortGroup::AccessState),
      codec::Member<TargetPortGroup>("Targets", &TargetPortGroup::Targets),
  };
  return fields;
}

std::string TargetPortGroup::ToString() const {
  std::string targets;
  for (const auto& [wwn, t] : Targets) {
    if (!targets.empty()) targets += " ";
    targets += wwn + ":" + t.ToString();
  }
  return base::Sprintf("{%s %d %t %d map[%s]}", Name, Id, Preferred, AccessState, targets);
}

const std::vector<codec::Field<Limits>>& Limits::Schema() {
  static const std::vector<codec::Field<Limits>> fields = {
      codec::Member<Limits>("ReadBPS", &Limits::ReadBPS),
      codec::Member<Limits>("WriteBPS", &Limits::WriteBPS),
      codec::Member<Limits>("ReadIOPS", &Limits::ReadIOPS),
      codec::Member<Limits>("WriteIOPS", &Limits::WriteIOPS),
  };
  return fields;
}

std::string Limits::ToString() const {
  return base::Sprintf("{%d %d %d %d}", ReadBPS, WriteBPS, ReadIOPS, WriteIOPS);
}

// State is not listed, so the Dirty mark belongs to the object in memory and not to the record.
const std::vector<codec::Field<Volume>>& Volume::Schema() {
  static const std::vector<codec::Field<Volume>> fields = {
      codec::Member<Volume>("VolumeID", &Volume::VolumeID),
      codec::Member<Volume>("Name", &Volume::Name),
      codec::Member<Volume>("USN", &Volume::USN),
      codec::Member<Volume>("Serial", &Volume::Serial),
      codec::Member<Volume>("Product", &Volume::Product),
      codec::Member<Volume>("Dev", &Volume::Dev),
      codec::Member<Volume>("Size", &Volume::Size),
      codec::Member<Volume>("UsedSpace", &Volume::UsedSpace),
      codec::Member<Volume>("Limits", &Volume::Limits),
      codec::Member<Volume>("Attrs", &Volume::Attrs),
      codec::Member<Volume>("TPGS", &Volume::TPGS),
      codec::Member<Volume>("TargetGroup", &Volume::TargetGroup),
      codec::Member<Volume>("Epoch", &Volume::Epoch),
  };
  return fields;
}

std::string Volume::ToString() const {
  std::string attrs, tpgs;
  for (const auto& [k, v] : Attrs) attrs += (attrs.empty() ? "" : " ") + k + ":" + v;
  for (const auto& [k, v] : TPGS) tpgs += (tpgs.empty() ? "" : " ") + k + ":" + v.ToString();
  return base::Sprintf("{%s %s %s %s %s %s %d %d %v map[%s] map[%s] %s %d}", VolumeID, Name, USN,
                       Serial, Product, Dev, Size, UsedSpace, Limits, attrs, tpgs, TargetGroup,
                       Epoch);
}

std::string Volume::GetKey() const {
  // With an empty id the key would be the bare prefix shared by all volumes.
  BugOn(VolumeID.empty(), "Volume ID is empty");
  return std::string(VolumesPrefix) + VolumeID;
}

base::Result<std::string> Volume::GetData() const {
  return internal::EncodeRecord(*this, "Failed to marshal volume %v: %v");
}

base::Error Volume::FromData(std::string_view data, uint64_t generation) {
  return internal::DecodeRecord(this, data, generation, "Failed to unmarshal volume %v: %v");
}

// The id is the index plus one, so index 0 gets Id 1. A group already stored under that name is
// replaced whole, losing its members and its Preferred flag.
void Volume::AddTPG(uint64_t index, AluaAccessState state) {
  TargetPortGroup tpg;
  tpg.Name = TPGName(index);
  tpg.Id = static_cast<int64_t>(index) + 1;
  tpg.Preferred = false;
  tpg.AccessState = state;
  std::string name = tpg.Name;
  TPGS[name] = std::move(tpg);
}

// Points into TPGS, so the caller edits the group in place and does not own it; null means there
// is no such group.
TargetPortGroup* Volume::GetTPG(std::string_view name) {
  auto it = TPGS.find(std::string(name));
  return it == TPGS.end() ? nullptr : &it->second;
}

const TargetPortGroup* Volume::GetTPG(std::string_view name) const {
  auto it = TPGS.find(std::string(name));
  return it == TPGS.end() ? nullptr : &it->second;
}

// Brings every group except Offline ones to Standby, so a disabled group stays disabled. State is
// left as it was.
Volume& Volume::Reset() {
  for (auto& [name, tpg] : TPGS) {
    if (tpg.AccessState != Offline) tpg.AccessState = Standby;
  }
  Epoch = 0;
  return *this;
}

// Demotes the first ActiveOptimized group it finds and stops there. With none, it changes nothing
// and returns ErrNotExist.
base::Error Volume::ResetAO() {
  for (auto& [name, tpg] : TPGS) {
    if (tpg.AccessState != ActiveOptimized) continue;
    Log().Infof("Volume(%s): Reset AO TPG(%s) epoch=%d++", VolumeID, name, Epoch);
    tpg.AccessState = Standby;
    State = ItemState::Dirty;
    Epoch++;
    return nullptr;
  }
  return ErrNotExist;
}

// Returns the state the group had before, so a caller can tell what changed. Example: with group 0
// ActiveOptimized and group 1 Standby, setting group 1 to ActiveOptimized with demotion Standby
// leaves group 0 Standby, returns Standby and raises Epoch by one. Without a demotion the other
// groups keep their state.
base::Result<AluaAccessState> Volume::SetStateTPG(std::string_view name, AluaAccessState state,
                                                  std::optional<AluaAccessState> demotion) {
  TargetPortGroup* tpg = GetTPG(name);
  if (tpg == nullptr) {
    // Offline only fills the value slot here; the error is what the caller must look at.
    return {Offline, base::NewError(base::Sprintf("Volume(%s): TPG (%s) not found", VolumeID,
                                                  std::string(name)))};
  }
  AluaAccessState previous = tpg->AccessState;
  // An unchanged state costs no epoch step, and the demotion is not applied either.
  if (previous == state) return {previous, nullptr};
  if (state == ActiveOptimized && demotion.has_value()) {
    // The named group can't be hit by this loop, because it would already have returned above if
    // it were ActiveOptimized.
    for (auto& [n, other] : TPGS) {
      if (other.AccessState == ActiveOptimized) other.AccessState = *demotion;
    }
  }
  Log().Infof("Volume(%s): Set TPG(%s) state=%d epoch=%d++", VolumeID, std::string(name), state,
              Epoch);
  tpg->AccessState = state;
  State = ItemState::Dirty;
  Epoch++;
  return {previous, nullptr};
}

// Disabling takes a group Offline; enabling brings an Offline group to Standby only, never
// straight to ActiveOptimized, and leaves a group in any other state alone.
base::Error Volume::EnableTPG(std::string_view name, bool enable, bool force) {
  Log().Infof("Enable TPG %s enable=%t", std::string(name), enable);
  TargetPortGroup* tpg = GetTPG(name);
  if (tpg == nullptr) {
    return ErrorfWithCode(ExitCode::NotExist, "Volume(%s): TPG (%s) not found", VolumeID,
                          std::string(name));
  }
  if (!enable) {
    // Taking the ActiveOptimized group away needs force; the check comes before any change, so a
    // refusal leaves the volume untouched.
    if (tpg->AccessState == ActiveOptimized && !force) {
      return ErrorfWithCode(ExitCode::Permission,
                            "Volume(%s): not allowed to disable ActiveOptimized TPG(%s)", VolumeID,
                            std::string(name));
    }
    if (tpg->AccessState != Offline) {
      tpg->AccessState = Offline;
      State = ItemState::Dirty;
    }
    // An offline group can't stay the preferred one. Enabling it again does not bring the flag
    // back.
    if (tpg->Preferred) {
      tpg->Preferred = false;
      State = ItemState::Dirty;
    }
  } else if (tpg->AccessState == Offline) {
    tpg->AccessState = Standby;
    State = ItemState::Dirty;
  }
  if (State == ItemState::Dirty) {
    // Going Offline and losing Preferred in one call raise Epoch by one, not two.
    Epoch++;
    Log().Debugf("Volume epoch=%d", Epoch);
  }
  return nullptr;
}

void Volume::SetPreferred(std::string_view name) {
  Log().Infof("Volume(%s): set TPG %s as Preferred", VolumeID, std::string(name));
  // Sets and clears in one pass, so no earlier preferred group is left over. A name that matches
  // no group clears the flag everywhere.
  for (auto& [n, tpg] : TPGS) tpg.Preferred = tpg.Name == name;
  State = ItemState::Dirty;
}

Volume NewVolumeWithSerial() {
  Volume v;
  v.VolumeID = NewUUID();
  // The serial is the part of the id after its last dash: an id ending in "-93a4b5c6d7e8" gives
  // "93a4b5c6d7e8". Without a dash, rfind returns npos, adding one wraps to 0, and the whole id is
  // used.
  v.Serial = v.VolumeID.substr(v.VolumeID.rfind('-') + 1);
  v.TPGS = Table<std::string, TargetPortGroup>::Empty();
  return v;
}

const std::vector<codec::Field<STPG>>& STPG::Schema() {
  static const std::vector<codec::Field<STPG>> fields = {
      codec::Member<STPG>("VolumeID", &STPG::VolumeID),
      codec::Member<STPG>("TPG", &STPG::TPG),
      codec::Member<STPG>("OldState", &STPG::OldState),
      codec::Member<STPG>("NewState", &STPG::NewState),
  };
  return fields;
}

std::string STPG::ToString() const {
  return base::Sprintf("{%s %s %d %d}", VolumeID, TPG, OldState, NewState);
}

}  // namespace core
