// Devices, their ALUA groups and the kernel's reservation support.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "pkg/core/errors.h"
#include "pkg/core/names.h"
#include "pkg/scst/scst.h"
#include "pkg/sysfs/sysfs.h"

namespace scst {

namespace {

// The device path becomes a parameter of a blank- and ';'-separated command line.
base::Error CheckDevicePath(std::string_view dev) {
  // The empty test comes first, so dev[0] is not read from an empty path. A relative path is
  // refused too.
  bool bad = dev.empty() || dev[0] != '/';
  for (const char c : dev) {
    // Plain char may be signed. Without the cast a byte such as 0xc3 would compare as negative,
    // fall under 0x20 and make a path with UTF-8 letters invalid.
    const auto u = static_cast<unsigned char>(c);
    // 0x20 and below covers the blank, tabs, line ends and NUL. With ';' let through,
    // "/dev/null;blk_cache_size=1" would slip a second parameter into the add_device command.
    if (u <= 0x20 || u == 0x7f || c == ';') bad = true;
  }
  if (bad) return core::ErrorfWithCode(core::ExitCode::InvParams, "Invalid device path %q", dev);
  return nullptr;
}

}  // namespace

// The result is written as it stands into a port group's "state" attribute. There is no default
// case, so a value outside the listed ones, such as AluaAccessState(9), falls through to the empty
// text.
std::string_view alua2ScstState(core::AluaAccessState state) {
  switch (state) {
    case core::ActiveOptimized:
      return "active";
    case core::ActiveNonOptimized:
      return "nonoptimized";
    case core::Standby:
      return "standby";
    case core::Unavailable:
      return "unavailable";
    case core::Offline:
      return "offline";
    case core::Transitioning:
      return "transitioning";
  }
  return "";
}

SCST::SCST(Options options) : fs_(options) {}

// Joins the parts without checking them. The public methods run core::CheckName on the volume id
// first, so that it stays a single path component.
std::string SCST::Dev(std::string_view volume_id, std::string_view attr) const {
  return fs_.Path("devices/" + std::string(volume_id) + "/" + std::string(attr));
}

std::string SCST::TPGDir(std::string_view volume_id, std::string_view tpg) const {
  return fs_.Path("device_groups/" + std::string(volume_id) + "/target_groups/" + std::string(tpg));
}

// Must run before EnablePR and CreateBackingStore if reservations are wanted, because both look at
// prSupport_. The id is read as hex and written in decimal: "00000000000000ff" becomes "255".
base::Error SCST::Init(std::string_view node_id) {
  auto [id, perr] = base::ParseUint(node_id, 16);
  if (perr) return core::Errorf(perr, "Can't convert node id for SCST");
  // The absence of this attribute is how a kernel without reservation support is recognised. That
  // is not an error: the driver works on with prSupport_ unset.
  if (!fs_.isExists(fs_.Path("node_id"))) {
    fs_.Log().Warningf("SCST version doesn't support persistent reservation");
    return nullptr;
  }
  if (auto err = fs_.scstSysfsSet(fs_.Path("node_id"), std::to_string(id))) {
    return core::Errorf(err, "Can't write SCST node id");
  }
  // A plain write, unlike the node id above, which is skipped when the kernel already holds the
  // value. So each successful Init sets the TTL again.
  if (auto err = fs_.scstSysfsWrite(fs_.Path("watchdog"), base::Sprintf("ttl %d", kWatchdogTTL))) {
    return core::Errorf(err, "Can't set watchdog TTL");
  }
  // Set only after both writes have succeeded; an early return leaves the flag as it was.
  prSupport_ = true;
  return nullptr;
}

// Does not look at prSupport_, so on a kernel without the watchdog file each call tries the write,
// fails and leaves a log line.
void SCST::WatchdogReset() {
  // Comes with every manager ping: no trace; a failure is logged by the write.
  base::IgnoreError(
      fs_.doScstSysfsWrite(fs_.Path("watchdog"), "reset", false));  // no result to give
}

base::Error SCST::EnableISCSI(bool on) {
  // Compares with the flag this object remembers, not with the kernel's attribute, so a change
  // made by someone else goes unnoticed here.
  if (enabled_ == on) return nullptr;
  if (auto err = fs_.scstSysfsSet(fs_.Path("targets/iscsi/enabled"), on ? "1" : "0")) {
    return core::Errorf(err, "Can't toggle iscsi %v", on);
  }
  // Updated only after the write succeeded. If it were set earlier, a failed switch would look
  // done and the next call would return without trying again.
  enabled_ = on;
  return nullptr;
}

base::Error SCST::InvalidatePrCache(std::string_view volume_id) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  // Unchanged, so that a missing device shows as NotExist.
  return fs_.scstSysfsWrite(Dev(volume_id, "pr_invalidate"), "1");
}

base::Error SCST::EnablePR(const core::Volume& volume, bool on) {
  // Without support this is a silent success, and it comes before the name check. A call made
  // before Init therefore also returns nullptr and writes nothing.
  if (!prSupport_) return nullptr;
  if (auto err = core::CheckName("volume id", volume.VolumeID)) return err;
  if (auto err = fs_.scstSysfsSet(Dev(volume.VolumeID, "cluster_mode"), on ? "1" : "0")) {
    return core::Errorf(err, "Can't change cluster_mode for %s", volume.VolumeID);
  }
  return nullptr;
}

// Works in three stages: check the names and the path, add the device, then set its attributes and
// build its groups. Input refused in the first stage leaves nothing to undo, while a failure in
// the last stage removes the device and its group again.
base::Error SCST::CreateBackingStore(const core::Volume& volume, core::AluaMode mode,
                                     int64_t block_cache_size) {
  const std::string& id = volume.VolumeID;
  if (auto err = core::CheckName("volume id", id)) return err;
  if (auto err = CheckDevicePath(volume.Dev)) return err;
  for (const auto& [name, tpg] : volume.TPGS) {
    if (auto err = core::CheckName("port group name", name)) return err;
  }

  // The blank ends the device name and ';' separates the parameters. For a cache size of 16 the
  // command reads "add_device <id> filename=/dev/null;blk_cache_size=16".
  base::Error err =
      Reported(fs_.scstSysfsMgmtWrite(fs_.Path("handlers/vdisk_blockio/mgmt"),
                                      base::Sprintf("add_device %s filename=%s;blk_cache_size=%d",
                                                    id, volume.Dev, block_cache_size)),
               Report::ExistOnly);
  // The device was there before: it is not ours to remove.
  if (err) return core::Errorf(err, "Can't add device %s %s", id, volume.Dev);

  // The steps sit in a lambda so that each can return early and still reach the one cleanup below.
  // A plain return from the method would leave a half-built device behind.
  err = [&]() -> base::Error {
    if (auto e =
            fs_.scstSysfsWrite(Dev(id, "usn"), volume.USN.empty() ? volume.Serial : volume.USN)) {
      return core::Errorf(e, "Can't set USN %s", id);
    }
    if (auto e = fs_.scstSysfsWrite(Dev(id, "prod_id"),
                                    volume.Product.empty() ? kDefaultProduct : volume.Product)) {
      return core::Errorf(e, "Can't set product %s", id);
    }
    if (auto e = fs_.scstSysfsWrite(Dev(id, "t10_vend_id"), kVendor)) {
      return core::Errorf(e, "Can't set vendor %s", id);
    }
    auto [serial, perr] = base::ParseUint(volume.Serial, 16);
    if (perr) return core::Errorf(perr, "Can't convert serial %s", id);
    // A "6" and 31 zero-padded hex digits make 32 in all. Serial 0123456789abcdef gives
    // 60000000000000000123456789abcdef.
    if (auto e = fs_.scstSysfsWrite(Dev(id, "naa_id"), base::Sprintf("6%031x", serial))) {
      return core::Errorf(e, "Can't set serial %s", id);
    }
    if (auto e = fs_.scstSysfsWrite(Dev(id, "bind_alua_state"), "0")) {
      return core::Errorf(e, "Can't set bind_alua_state %s", id);
    }
    std::string explicit_alua;
    // Explicit writes "1" and both implicit modes write "0". Other values, such as AluaMode(3),
    // end in an error, and the device added above is removed.
    switch (mode) {
      case core::Explicit:
        explicit_alua = "1";
        break;
      case core::ImplicitAP:
      case core::ImplicitAA:
        explicit_alua = "0";
        break;
      default:
        return core::NewError(nullptr, core::ExitCode::Unknown,
                              base::Sprintf("Unsupported alua mode %v", int(mode)));
    }
    if (auto e = fs_.scstSysfsWrite(Dev(id, "expl_alua"), explicit_alua)) {
      return core::Errorf(e, "Can't enable explicit %s", id);
    }
    // The group carries the volume id as its name. It has to exist before the writes below, whose
    // paths lie under device_groups/<id>/.
    if (auto e = Reported(
            fs_.scstSysfsMgmtWrite(fs_.Path("device_groups/mgmt"), base::Sprintf("create %s ", id)),
            Report::ExistOnly)) {
      return core::Errorf(e, "Can't create device group %s", id);
    }
    if (auto e = fs_.scstSysfsWrite(fs_.Path("device_groups/" + id + "/devices/user_helper"),
                                    kAluaHelper)) {
      return core::Errorf(e, "Can't write user helper %s", id);
    }
    if (auto e = fs_.scstSysfsMgmtWrite(fs_.Path("device_groups/" + id + "/devices/mgmt"),
                                        base::Sprintf("add %s", id))) {
      return core::Errorf(e, "Can't add device %s to group", id);
    }
    for (const auto& [name, tpg] : volume.TPGS) {
      if (auto e = createTPG(volume, tpg)) return e;
    }
    if (auto e = bindBlkio(volume)) return e;
    if (prSupport_) {
      if (auto e = fs_.scstSysfsWrite(Dev(id, "pr_user_helper"), kPrHelper)) {
        return core::Errorf(e, "Can't set PR user helper for %s", id);
      }
    }
    return nullptr;
  }();
  if (err) {
    base::IgnoreError(RemoveBackingStore(volume));  // the first failure is the one to report
  }
  return err;
}

// Needs the volume's device group to exist. It undoes nothing itself: on an error
// CreateBackingStore deletes the whole device group.
base::Error SCST::createTPG(const core::Volume& volume, const core::TargetPortGroup& tpg) {
  const std::string& id = volume.VolumeID;
  if (auto err =
          Reported(fs_.scstSysfsMgmtWrite(fs_.Path("device_groups/" + id + "/target_groups/mgmt"),
                                          base::Sprintf("create %s", tpg.Name)),
                   Report::AllButExist)) {
    return core::Errorf(err, "Can't create TPG %s for volume %s", tpg.Name, id);
  }
  if (auto err = fs_.scstSysfsWrite(TPGDir(id, tpg.Name) + "/group_id", std::to_string(tpg.Id))) {
    return core::Errorf(err, "Can't set group id %s %s", tpg.Name, id);
  }
  if (auto err = SetVolumePreferredBit(id, tpg)) return err;
  return SetVolumeAccessState(id, tpg);
}

base::Error SCST::bindBlkio(const core::Volume& volume) {
  // One short-lived thread joins the group through its "tasks" file (which moves only that
  // thread) and binds the device to the group it is in; the monitor's own threads stay out.
  base::Error err;
  // err is captured by reference and shared with the thread. The caller reads it only after join,
  // so the two do not race.
  std::thread binder([&] {
    sysfs::Attribute tasks(fs_.BlkioDir() + "/tasks", &fs_.Tree());
    fs_.Log().Debugf("[ echo %q > %s ]", "0", tasks.Path);
    // Stops on failure, since a binding made now would tie the device to whatever group the thread
    // was in before.
    if ((err = tasks.Write("0"))) {
      fs_.Log().Errorf("%v", err);
      return;
    }
    err = fs_.scstSysfsWrite(Dev(volume.VolumeID, "blkio_cgroup"), "1");
  });
  binder.join();
  if (err) return core::Errorf(err, "Can't set cgroup for backstore: %s", volume.VolumeID);
  return nullptr;
}

// Also serves as the cleanup for a failed CreateBackingStore, so it copes with a half-built
// volume: each part is deleted only if it exists. If the device can't be deleted, the group stays,
// and a repeated call takes up both again.
base::Error SCST::RemoveBackingStore(const core::Volume& volume) {
  const std::string& id = volume.VolumeID;
  if (auto err = core::CheckName("volume id", id)) return err;
  if (fs_.isExists(fs_.Path("devices/" + id))) {
    if (auto err = fs_.scstSysfsMgmtWrite(fs_.Path("handlers/vdisk_blockio/mgmt"),
                                          base::Sprintf("del_device %s", id))) {
      return core::Errorf(err, "Can't del device %s", id);
    }
  }
  if (fs_.isExists(fs_.Path("device_groups/" + id))) {
    if (auto err =
            fs_.scstSysfsMgmtWrite(fs_.Path("device_groups/mgmt"), base::Sprintf("del %s ", id))) {
      return core::Errorf(err, "Can't delete device group %s", id);
    }
  }
  return nullptr;
}

base::Error SCST::SetVolumeAccessState(std::string_view volume_id,
                                       const core::TargetPortGroup& tpg) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  // The group name becomes a path component, so "../../devices" must not get through.
  if (auto err = core::CheckName("port group name", tpg.Name)) return err;
  const std::string_view state = alua2ScstState(tpg.AccessState);
  if (auto err = fs_.scstSysfsWrite(TPGDir(volume_id, tpg.Name) + "/state", state)) {
    return core::Errorf(err, "Can't set state %s %s %s", state, tpg.Name, volume_id);
  }
  return nullptr;
}

base::Error SCST::SetVolumePreferredBit(std::string_view volume_id,
                                        const core::TargetPortGroup& tpg) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  if (auto err = core::CheckName("port group name", tpg.Name)) return err;
  if (auto err = fs_.scstSysfsWrite(TPGDir(volume_id, tpg.Name) + "/preferred",
                                    tpg.Preferred ? "1" : "0")) {
    return core::Errorf(err, "Can't set preffered %s %s", tpg.Name, volume_id);
  }
  return nullptr;
}

base::Error SCST::ResyncVolumeSize(std::string_view volume_id) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  if (auto err = fs_.scstSysfsWrite(Dev(volume_id, "resync_size"), "1")) {
    return core::Errorf(err, "Can't resync size %s", volume_id);
  }
  return nullptr;
}

// Keeps no flag, unlike EnableISCSI: each call writes. Pair it with UnblockDevice, as an unblock
// with no block before it can come back as an error.
base::Error SCST::BlockDevice(std::string_view volume_id) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  if (auto err = fs_.scstSysfsWrite(Dev(volume_id, "block"), "1")) {
    return core::Errorf(err, "Can't block device %s", volume_id);
  }
  return nullptr;
}

base::Error SCST::UnblockDevice(std::string_view volume_id) {
  if (auto err = core::CheckName("volume id", volume_id)) return err;
  if (auto err = fs_.scstSysfsWrite(Dev(volume_id, "block"), "0")) {
    return core::Errorf(err, "Can't unblock device %s", volume_id);
  }
  return nullptr;
}

}  // namespace scst
