// The block-device side of the volume manager: mounting the real or the stub image, swapping the
// image under a live device, growth and the blkio throttle limits.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/backoff.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/sysfs/sysfs.h"
#include "pkg/volmgr/internal.h"
#include "pkg/volmgr/volmgr.h"

namespace volmgr {

namespace {

// The growth of an image is retried on the system's back-off for this long.
constexpr std::chrono::seconds kGrowBudget{10};

// The throttle files of the control group, each with the limit it holds.
struct ThrottleFile {
  const char* name;
  int64_t core::Limits::*limit;
};
// SetLimits and ReadLimits both walk this table, so a limit is read back into the field it was
// written from. A new limit needs only a row here.
constexpr ThrottleFile kThrottleFiles[] = {
    {"blkio.throttle.read_bps_device", &core::Limits::ReadBPS},
    {"blkio.throttle.write_bps_device", &core::Limits::WriteBPS},
    {"blkio.throttle.read_iops_device", &core::Limits::ReadIOPS},
    {"blkio.throttle.write_iops_device", &core::Limits::WriteIOPS},
};

// "major:minor" as the kernel lists a device; false for any other text.
bool ParseDevNumber(std::string_view text, VolumeMgr::DevNumber* num) {
  // Example: "8:16" gives major 8 and minor 16, while "8:", "8:1x" and "-8:1" are refused. The
  // major may already be stored when the minor fails, so num is only meaningful after true.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto whole = [](std::string_view s, uint32_t* v) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    // from_chars stops at the first character that is no digit, so the end pointer must be checked
    // too; a number too large for 32 bits comes back as an error.
    return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
  };
  return whole(text.substr(0, colon), &num->major) && whole(text.substr(colon + 1), &num->minor);
}

}  // namespace

VolumeMgr::DevNumber SplitDevNumber(uint64_t n) {
  // Both numbers are split in Linux's 64-bit device number. The low parts sit at bits 8 to 19 and
  // 0 to 7: 0x811 is 8:17. Larger minors continue at bit 20, so 0x100800 is 8:256. The cast to 32
  // bits cuts the upper major bits off the minor.
  return {static_cast<uint32_t>(((n >> 8) & 0xfff) | ((n >> 32) & ~uint64_t{0xfff})),
          static_cast<uint32_t>((n & 0xff) | ((n >> 12) & ~uint64_t{0xff}))};
}

base::Result<VolumeMgr::DevNumber> DevNumberOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {{}, base::PathErr("stat", path, errno)};
  // st_rdev is the number of the device that the node stands for; st_dev would be that of the
  // filesystem holding the node.
  return {SplitDevNumber(st.st_rdev), nullptr};
}

base::Error VolumeMgr::DoUmount(const std::string& descriptor) const {
  auto r = Run({options_.blokk, "umount", descriptor});
  if (r.err) {
    core::Log().Errorf("Can't umount volume %s: %v %s", descriptor, r.err, r.err_text);
    return r.err;
  }
  return nullptr;
}

base::Error VolumeMgr::MakeStub(const core::Volume& vol) const {
  // Has to come first: VolumeID becomes part of a path that is removed with all its contents just
  // below.
  if (auto err = CheckVolume(vol)) return err;
  const std::string dir = base::CleanPath(options_.stub_dir + "/" + vol.VolumeID);
  // The stub is rebuilt from nothing, so this must not run while the stub is mounted. Mount and
  // Replace both return before they get here if the device already holds the stub.
  if (auto err = internal::RemoveAll(dir)) {
    core::Log().Errorf("Failed to remove old stub %s: %v", dir, err);
    return err;
  }
  if (auto err = internal::MkdirAll(dir, 0777)) {
    core::Log().Errorf("Failed to mkdir %s: %v", dir, err);
    return err;
  }
  if (auto err = BlokkInit(vol.Size, kBlokkFormat, GetImage(vol, true))) {
    core::Log().Errorf("Failed to init blokk: %v", err);
    return err;
  }
  return nullptr;
}

base::Error VolumeMgr::GrowKind(const core::Volume& vol, int64_t new_size, bool stub) const {
  // An unreadable descriptor was logged there; the tool then decides.
  const int64_t current = ReadVolumeSize(vol, stub).value;
  if (new_size < current) {
    auto err = core::ErrorWithCode(core::ExitCode::InvParams, "Can't decrease volume size");
    core::Log().Errorf("%v", err);
    return err;
  }
  if (new_size == current) return nullptr;
  const std::string descriptor = GetDescriptor(vol, stub);
  // The tool counts in sectors of 512 bytes and the size is rounded up, so that the image is never
  // smaller than asked: 1000 bytes become 2 sectors, 1024 stay 2.
  const int64_t sectors = (new_size + 511) / 512;
  core::Log().Debugf("Grow volume %s to new size %d (%s)", vol.VolumeID, new_size, descriptor);
  base::RetryOptions retry;
  retry.budget = kGrowBudget;
  retry.clock = &clock_;
  return base::Retry(base::Background(), retry, [&]() -> base::Error {
    auto r = Run({options_.blokk, "grow", "-s", std::to_string(sectors), descriptor});
    if (r.err) core::Log().Errorf("Failed to grow blokk image: %v %s", r.err, r.err_text);
    return r.err;
  });
}

// Brings the volume to the wanted image and stores the device path in vol.Dev. A device already on
// that image is only grown; one on the other image is unmounted first, so its path may change,
// unlike with Replace.
base::Error VolumeMgr::Mount(core::Volume& vol, bool stub) const {
  auto [dev, err] = GetDevice(vol);
  if (err) {
    core::Log().Errorf("Can't get volume %s dev: %v", vol.VolumeID, err);
    return err;
  }
  if (!dev.path.empty()) {
    if (dev.stub == stub) {
      auto gerr = GrowKind(vol, vol.Size, stub);
      // Set even if the growth failed, because the device is mounted either way.
      vol.Dev = dev.path;
      return gerr;
    }
    const std::string other = GetDescriptor(vol, dev.stub);
    core::Log().Debugf("umount %s", other);
    if (auto uerr = DoUmount(other)) {
      ForgetDevices();
      return uerr;
    }
    Unmounted(vol, dev.stub);
  }
  // A stub is made new at the volume's size, while the real image holds data and is only grown.
  // Both happen before the mount, so a failure here leaves nothing mounted.
  if (stub) {
    if (auto serr = MakeStub(vol)) return base::Errorf("Can't make stub: %v", serr);
  } else if (auto gerr = GrowKind(vol, vol.Size, false)) {
    core::Log().Errorf("%v", gerr);
    return gerr;
  }
  const std::string descriptor = GetDescriptor(vol, stub);
  core::Log().Debugf("Mount %s", descriptor);
  auto r = Run({options_.blokk, "mount", descriptor}, base::Stdout::kCapture);
  if (r.err) {
    core::Log().Errorf("Can't mount volume %s: %v %s", vol.VolumeID, r.err, r.err_text);
    ForgetDevices();  // the tool may have attached it before it failed
    return r.err;
  }
  // The device name is known only from the tool's output: on the line with "Adding delta dev=",
  // the field that begins with dev= is taken without those four characters.
  for (const auto& line : internal::Lines(r.out)) {
    if (line.find("Adding delta dev=") == std::string::npos) continue;
    for (const auto& field : internal::Fields(line)) {
      if (field.rfind("dev=", 0) == 0) {
        vol.Dev = field.substr(4);
        Attached(vol, stub, vol.Dev);
        return nullptr;
      }
    }
  }
  // The tool reported success but named no device, so what is attached is unknown and the
  // remembered devices are dropped.
  ForgetDevices();
  return base::NewError("Unexpected output of '/usr/sbin/blokk mount' command: " + r.out);
}

base::Error VolumeMgr::Umount(const core::Volume& vol) const {
  auto [dev, err] = GetDevice(vol);
  if (err) {
    core::Log().Errorf("Can't get volume %s dev: %v", vol.VolumeID, err);
    return err;
  }
  // A volume that is not mounted counts as done, so the call can be repeated.
  if (dev.path.empty()) {
    core::Log().Debugf("Umount: volume %s not mounted", vol.VolumeID);
    return nullptr;
  }
  if (auto uerr = DoUmount(GetDescriptor(vol, dev.stub))) {
    ForgetDevices();
    return uerr;
  }
  Unmounted(vol, dev.stub);
  return nullptr;
}

// Swaps the image under the mounted device, whose path stays the same, so users of the device need
// not reopen it under another name. The volume must be mounted; if it already holds the wanted
// image, nothing is run.
base::Error VolumeMgr::Replace(const core::Volume& vol, bool stub) const {
  auto [dev, err] = GetDevice(vol);
  if (err) return base::Errorf("Can't get blokk device: %v", err);
  if (dev.path.empty()) return base::Errorf("Volume %s not mounted", vol.VolumeID);
  if (dev.stub == stub) return nullptr;
  const std::string real = GetImage(vol, false), stub_image = GetImage(vol, true);
  std::string current, next, format;
  if (stub) {
    if (auto serr = MakeStub(vol)) return base::Errorf("Can't make stub: %v", serr);
    current = real;
    next = stub_image;
    format = std::string(kBlokkFormat);
  } else {
    // The real image is brought to the volume's size before it goes under the device, so the swap
    // is not tried with an image that could not be grown.
    if (auto gerr = GrowKind(vol, vol.Size, false)) {
      core::Log().Errorf("Failed to grow blokk image %s->%s: %v", stub_image, real, gerr);
      return gerr;
    }
    current = stub_image;
    next = real;
    format = BlokkFormat;
  }
  std::vector<std::string> argv = {options_.blokk, "replace", "--read-write", "-d", dev.path, "-o",
                                   current,        "-i",      next,           "-f", format};
  core::Log().Debugf("%v", argv);
  auto r = Run(argv);
  if (r.err) {
    core::Log().Errorf("Failed to replace blokk image %s->%s: %v, %v", current, next, r.err,
                       r.err_text);
    ForgetDevices();  // which image the device holds now is the tool's to tell
    return r.err;
  }
  Attached(vol, stub, dev.path);
  return nullptr;
}

base::Error VolumeMgr::Grow(const core::Volume& vol, int64_t new_size) const {
  auto [dev, err] = GetDevice(vol);
  if (err) return base::Errorf("Can't get blokk device: %v", err);
  return GrowKind(vol, new_size, dev.stub);
}

base::Result<VolumeMgr::DevNumber> VolumeMgr::GetDevNumber(const core::Volume& vol) const {
  auto [dev, err] = GetDevice(vol);
  // The path is tested before the error, so a device that was found is used and the lookup's error
  // counts only without one.
  if (!dev.path.empty()) {
    auto [num, serr] = DevNumberOf(dev.path);
    if (serr) return {{}, base::Errorf("Can't stat device %s: %v", dev.path, serr)};
    return {num, nullptr};
  }
  if (err) return {{}, err};
  return {{}, base::Errorf("Volume(%s) not mounted", vol.VolumeID)};
}

base::Error VolumeMgr::WriteDeviceLimit(uint32_t major, uint32_t minor, int64_t value,
                                        const std::string& file) const {
  // The form the kernel expects, device first: 8:16 limited to 1048576 gives "8:16 1048576".
  const std::string line = base::Sprintf("%d:%d %d", major, minor, value);
  core::Log().Debugf("set limit %s > %s ", line, file);
  sysfs::Attribute attr(file, ThrottleTree());
  if (auto err = attr.Write(line)) {
    // The caller logs the refusal once (SetLimits returns it): a device that refuses its limits
    // refuses every retry too.
    core::Log().Debugf("Failed to set limit: %v", err);
    return err;
  }
  return nullptr;
}

std::string LimitsNotWritten::Text() const {
  return "Failed to set limit: " + base::ErrText(cause_);
}

base::FileTree* VolumeMgr::ThrottleTree() const {
  return options_.tree ? options_.tree : &base::RealFileTree();
}

base::Error VolumeMgr::SetLimits(const core::Volume& vol) const {
  auto [num, err] = GetDevNumber(vol);
  if (err) return err;
  // A refusal does not end the loop: the other files are still written, and the first error is the
  // one returned. It is wrapped in LimitsNotWritten, so a caller can tell it from a device that
  // could not be found.
  base::Error first;
  for (const auto& f : kThrottleFiles) {
    auto werr = WriteDeviceLimit(num.major, num.minor, vol.Limits.*f.limit,
                                 options_.cgroup_dir + "/" + f.name);
    if (werr && !first) first = werr;
  }
  if (first) return std::make_shared<LimitsNotWritten>(first);
  return nullptr;
}

// Gathers the four lists into one entry per device. A device named in only some of the files keeps
// the default value in its other fields, and an unreadable file fails the whole call instead of
// passing for a list without limits.
base::Result<std::map<VolumeMgr::DevNumber, core::Limits>> VolumeMgr::ReadLimits() const {
  std::map<DevNumber, core::Limits> out;
  for (const auto& f : kThrottleFiles) {
    // A list of many lines: read to its end, not to a short read.
    auto [text, err] = sysfs::Attribute(options_.cgroup_dir + "/" + f.name, ThrottleTree()).Read();
    if (err) return {{}, err};
    // "major:minor value" per line; a device without a limit is not listed.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // A last line without a newline is read as well; at then moves past the end of the text and
      // the loop stops.
      if (end == std::string::npos) end = text.size();
      auto fields = base::Fields(std::string_view(text).substr(at, end - at));
      at = end + 1;
      if (fields.size() != 2) continue;
      // The value is checked before the device: a second field that is no number fails the call,
      // whereas a first field that is no device number only skips the line.
      auto [n, nerr] = base::Atoi(fields[1]);
      if (nerr) return {{}, nerr};
      DevNumber num;
      if (!ParseDevNumber(fields[0], &num)) continue;  // names no device: the limit of none
      out[num].*f.limit = n;
    }
  }
  return {std::move(out), nullptr};
}

}  // namespace volmgr
