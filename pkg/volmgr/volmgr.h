// The volume image manager: volume directories, image files and their metadata on the cluster
// file system, revocation of an image, the node-local stub images, the block devices the
// disk-image tool makes from them, and the volumes' I/O limits.
//
//   auto [vm, err] = volmgr::NewVolumeMgr({.ClusterName = "c1", .RootDirRelative = "vols"});
//   auto [vol, cerr] = vm->Create("db", 1 << 30, "tier=gold");
//   if (auto err = vm->Mount(vol, /*stub=*/true)) ...   // vol.Dev names the device now
//
// Layout of one volume (<root> is the volume root on the cluster file system):
//   <root>/<id>/blokk, <root>/<id>/DiskDescriptor.xml     the image and its descriptor
//   <root>/<id>/control/info.json                         the stored identity
//   <root>/<id>/control/.attached                         present while attached to a group
//   <root>/tmp/new_vol<digits>                            a volume being created
//   <stub dir>/<id>/blokk, DiskDescriptor.xml             the node-local stub image
//
// Outside programs run through the runner of the options, one after another on the caller's
// thread. Several tasks may use a VolumeMgr at once (the manager revokes several volumes in
// parallel, the monitor switches several); callers serialise the operations on one volume. A volume
// id is one path element: anything else is refused with InvParams (17) before a path is built or a
// program runs.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_tree.h"
#include "base/mutex.h"
#include "base/runner.h"
#include "pkg/core/volume.h"

namespace volmgr {

inline constexpr int64_t kMinImageSize = 16777216;  // 16 MiB
inline constexpr std::string_view kBlokkFormat = "expanded";
// The log line of a delete refused while the image is mounted here (the volume id).
inline constexpr std::string_view kVolumeInUse = "Can't delete volume %s, it's in use";

struct VolumeMgrConfig {
  std::string ClusterName;
  std::string RootDirRelative;  // the volume root below the cluster file system's mount point
  std::string HostId;           // read by no operation
  bool SupportSparse = false;   // cleared by the constructor: images are never sparse-created
  bool RequireMount = false;    // construction fails without a mounted cluster file system
};

// Where the manager meets the platform. The defaults are the node's fixed paths; tests pass
// temporary directories and a recording runner.
struct Options {
  base::Runner* runner = nullptr;  // base::SystemRunner() when null
  std::string mounts_file = "/proc/mounts";
  std::string blokk = "/usr/sbin/blokk";
  std::string orvane = "/usr/bin/orvane";
  std::string cgroup_dir = "/sys/fs/cgroup/blkio/orvane-target";  // created by construction
  std::string stub_dir = "/var/lib/orvane-target/stubs";
  base::Clock* clock = nullptr;    // growth retries; base::SystemClock() when null
  base::FileTree* tree = nullptr;  // the throttle files; base::RealFileTree() when null
  // Keep the node's devices in memory: read with one "list" at the first lookup, then kept up to
  // date by this manager's own mounts, unmounts and swaps, so that a lookup runs nothing. Only
  // for the one process that mounts images on the node (the monitor); a run whose outcome is
  // unknown (a failed mount, unmount or swap) makes the next lookup read the list again.
  bool keep_devices = false;
};

// What the manager needs of the volume manager.
class VolumeRevoker {
 public:
  virtual ~VolumeRevoker() = default;
  // Has the cluster tool revoke the volume's image, so that no other node writes to it any
  // more. Cluster error 13 (time-out) or 8 (no such image), else the run error.
  virtual base::Error RevokeVolume(const core::Volume& vol) const = 0;
};

class VolumeMgr : public VolumeMgrConfig, public VolumeRevoker {
 public:
  // Use NewVolumeMgr.
  VolumeMgr(VolumeMgrConfig config, Options options);

  std::string RootDirAbsolute;  // "" when the root could not be resolved
  std::string BlokkFormat{kBlokkFormat};
  bool CreateRawImages = false;  // read by no operation
  int RevokeTimeout = 5;         // seconds, handed to the cluster tool

  // A new volume directory with its image, identity and the caller's attributes (blank
  // separated "key=value" texts, applied before the image is made so that it inherits them).
  // Nothing is left behind on failure. The result has VolumeID, Serial, Name and Size.
  base::Result<core::Volume> Create(const std::string& name, int64_t size,
                                    const std::string& attrs) const;
  // Removes the image, then the whole volume directory. Refused with Busy (23) while the image
  // is mounted on this node: logged at info (kVolumeInUse), since a device that closes right
  // after a detach is waited for; a caller that gives up logs the line at error.
  base::Error Delete(const core::Volume& vol) const;
  // The stored identity, size and allocation of a volume. A missing volume fails with the
  // file system's not-exist error (12).
  base::Result<core::Volume> Stat(const std::string& id) const;
  // The ids of the volume directories, in directory order; names holding "tmp" are not volumes.
  base::Result<std::vector<std::string>> List() const;
  // Bytes allocated to the image.
  base::Result<int64_t> UsedSpace(const core::Volume& vol) const;
  base::Result<core::OrvaneAttrs> GetVolumeAttrs(const core::Volume& vol) const;
  // Sets blank separated "key=value" attributes on the volume directory and all below it.
  base::Error SetVolumeAttr(const core::Volume& vol, const std::string& attrs) const;

  // Whether the attached marker is present. What cannot be examined (no root, a refused id, a
  // failing status query) counts as attached.
  bool IsAttached(const core::Volume& vol) const;
  // Set or remove the attached marker. A marker that cannot be touched ends the process
  // (status 1): these have no result, and a failure must not pass for success.
  void Attach(const core::Volume& vol) const;
  void Detach(const core::Volume& vol) const;

  base::Error RevokeVolume(const core::Volume& vol) const override;
  // The device the image is mounted on here, "" when it is not mounted.
  base::Result<std::string> GetVolumeDev(const core::Volume& vol) const;

  // Mounts the stub or the real image and sets vol.Dev. A volume mounted as the asked kind is
  // grown to vol.Size instead (Dev is set either way); the other kind is unmounted first.
  base::Error Mount(core::Volume& vol, bool stub) const;
  base::Error Umount(const core::Volume& vol) const;
  // Swaps the image under the live device: to a fresh stub, or back to the real image.
  base::Error Replace(const core::Volume& vol, bool stub) const;
  // Grows the mounted kind, or the real image when nothing is mounted here. Shrinking is
  // refused with InvParams (17); failed runs are retried for about 10 s.
  base::Error Grow(const core::Volume& vol, int64_t new_size) const;
  struct DevNumber {
    uint32_t major = 0, minor = 0;
    friend auto operator<=>(const DevNumber&, const DevNumber&) = default;
  };
  // Writes the volume's four throttle limits for its device; the volume must be mounted. A
  // failed write does not stop the others, and fails the call with a LimitsNotWritten: the
  // device's limits are then partly old, and the caller must not take them as applied.
  base::Error SetLimits(const core::Volume& vol) const;
  // The throttle limits the control group holds, by device, read from the files SetLimits
  // writes. A device no file lists is missing; a limit its file does not list is 0. A file that
  // cannot be read, or a limit that is no number, fails the read.
  base::Result<std::map<DevNumber, core::Limits>> ReadLimits() const;

  // Internal steps, public for the tests of the block-device side.
  std::string GetDescriptor(const core::Volume& vol, bool stub) const;
  std::string GetImage(const core::Volume& vol, bool stub) const;
  struct Device {
    std::string path;  // "" when not mounted here
    bool stub = false;
  };
  // From the kept devices when keep_devices is set, else from a "list".
  base::Result<Device> GetDevice(const core::Volume& vol) const;
  base::Error BlokkInit(int64_t size, std::string_view format, const std::string& image) const;
  // Size in bytes from the descriptor, -1 with the error when it cannot be read.
  base::Result<int64_t> ReadVolumeSize(const core::Volume& vol, bool stub) const;
  base::Result<DevNumber> GetDevNumber(const core::Volume& vol) const;

 private:
  // Null when the id is one path element and the root is resolved.
  base::Error CheckVolume(const core::Volume& vol) const;
  base::Error CheckId(const std::string& id) const;
  std::string VolumeDir(const std::string& id) const;
  base::RunResult Run(const std::vector<std::string>& argv,
                      base::Stdout out = base::Stdout::kDiscard) const;
  base::Result<core::OrvaneAttrs> GetAttributes(const std::string& path) const;
  base::Error SetAttribute(const std::vector<std::string>& args) const;
  base::Error SetAttributes(const std::string& path, const std::string& attrs) const;
  base::Error DoUmount(const std::string& descriptor) const;
  base::Error MakeStub(const core::Volume& vol) const;
  base::Error GrowKind(const core::Volume& vol, int64_t new_size, bool stub) const;
  base::Error WriteDeviceLimit(uint32_t major, uint32_t minor, int64_t value,
                               const std::string& file) const;
  base::FileTree* ThrottleTree() const;

  // The node's devices by image path, as "list" shows them (keep_devices).
  class DeviceMap {
   public:
    struct Listed {
      std::string device;  // "/dev/" and the name the tool prints
      // The line that named the image: of a volume's real and stub image, the one listed first
      // counts. The manager's own runs come after every line.
      size_t line = 0;
    };
    using Devices = std::map<std::string, Listed>;  // image path -> device
    // What one "list" printed, read as a scan of its lines: the devices named before the first
    // line that is not "<device> <image>", and the error that line ends the scan with.
    struct Listing {
      Devices devices;
      base::Error malformed;
    };
    static Listing Parse(const std::string& out);
    // The device of the real or the stub image; when neither is listed, not mounted or, for a
    // list cut short, its error.
    static base::Result<Device> Find(const Listing& listing, const std::string& real,
                                     const std::string& stub);
    // Find in the kept devices; `list` (the output of "list") is read first when they are not
    // known, with the map held, so that no change made meanwhile is overwritten by it. A list cut
    // short answers this lookup only, so the next one reads it again.
    base::Result<Device> Lookup(const std::string& real, const std::string& stub,
                                const std::function<base::Result<std::string>()>& list);
    void Set(const std::string& image, const std::string& device);
    void Erase(const std::string& image);
    void Forget();

   private:
    base::Mutex mu_;
    bool known_ ORV_GUARDED_BY(mu_) = false;
    Listing kept_ ORV_GUARDED_BY(mu_);  // never cut short
  };
  base::Result<std::string> ListOutput() const;
  // What a run did to the kept devices; nothing without keep_devices. Attached: the image (the
  // stub or the real one) is on dev, by a mount or a swap, and the other one is not.
  void Attached(const core::Volume& vol, bool stub, const std::string& dev) const;
  void Unmounted(const core::Volume& vol, bool stub) const;
  void ForgetDevices() const;

  Options options_;
  base::Runner& runner_;
  base::Clock& clock_;
  // Null without keep_devices.
  const std::unique_ptr<DeviceMap> devices_;
};

// Resolves the volume root and creates the control group directory. With RequireMount an
// unmounted cluster file system fails; without, the manager works with an empty root and every
// operation that needs it fails with "Cannot resolve volume root directory".
// SetLimits found the device but a throttle file refused its line (the first such failure is
// the cause). Tells a device that runs without its limits from one that could not be found.
class LimitsNotWritten : public base::ErrorBase {
 public:
  explicit LimitsNotWritten(base::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override;
  base::Error Unwrap() const override { return cause_; }

 private:
  base::Error cause_;
};

base::Result<std::unique_ptr<VolumeMgr>> NewVolumeMgr(VolumeMgrConfig config, Options options = {});
// NewVolumeMgr for the tool: a failure ends the process before any command runs.
std::unique_ptr<VolumeMgr> MustNewVolumeMgr(VolumeMgrConfig config, Options options = {});

// Major and minor number of a 64-bit device number, as Linux splits it.
VolumeMgr::DevNumber SplitDevNumber(uint64_t dev);
// The number of the device file at path; a failed stat is a file-operation error.
base::Result<VolumeMgr::DevNumber> DevNumberOf(const std::string& path);

}  // namespace volmgr
