/*
 * Keeps volumes as directories under a cluster root and drives the outside tools that work on
 * them. Operations check the volume id before they build a path from it, run a tool through the
 * shared runner or touch files directly, and log a failure before most returns. New volumes are
 * assembled in a staging directory and renamed into place, so listings do not show half-built
 * ones. Which device a volume is on comes from the tool's "list" output, parsed on each lookup or,
 * if devices are kept, read once into a locked map. That map stays right only if mounts, swaps and
 * unmounts are reported through Attached and Unmounted, and runs of unknown outcome through
 * ForgetDevices.
 */
#include "pkg/volmgr/volmgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <random>
#include <sstream>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "pkg/core/engine.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/names.h"
#include "pkg/volmgr/internal.h"

namespace volmgr {

namespace internal {

// Built on the first call and shared from then on; initialising a function-local static is
// thread-safe.
const base::Error& ErrNoRoot() {
  static const base::Error err = base::NewError("Cannot resolve volume root directory");
  return err;
}

// Extraction skips runs of blanks, so "a   b" gives two fields and a blank line gives none.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// Empty lines in the middle are kept: "a\r\n\nb\n" gives "a", "" and "b". Callers that count lines
// depend on that.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Text after the last line end still counts as a line; start then moves past the end and the
    // loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

// The error_code overload reports a failure instead of throwing and does not treat a missing path
// as an error.
base::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? base::PathErr("unlinkat", path, ec.value()) : nullptr;
}

base::Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  // stat follows links, so a link to a directory is accepted as the directory; anything else at
  // the path is refused with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : base::PathErr("mkdir", path, ENOTDIR);
  }
  const std::string parent = base::Dir(path);
  // Ends the recursion at the root, at the current directory, or where taking the parent no longer
  // changes the path.
  if (parent != path && parent != "/" && parent != ".") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  // Another process may create the directory between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::PathErr("mkdir", path, errno);
  }
  return nullptr;
}

}  // namespace internal

namespace {

using internal::ErrNoRoot;
using internal::Fields;
using internal::Lines;
using internal::RemoveAll;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// "new_vol" and random decimal digits, created with mode 0700.
base::Result<std::string> MakeTempDir(const std::string& parent) {
  // One generator per thread, so concurrent calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string path = parent + "/new_vol" + std::to_string(rng() % 4294967296u);
    // mkdir both tests and claims the name in one step, so two callers that draw the same number
    // cannot share a directory.
    if (::mkdir(path.c_str(), 0700) == 0) return {path, nullptr};
    // A taken name leads to another draw; a different failure, such as a missing parent, would
    // repeat and ends the loop at once.
    if (errno != EEXIST) return {"", base::PathErr("mkdir", path, errno)};
  }
  return {"", base::PathErr("mkdirtemp", parent + "/new_vol*", EEXIST)};
}

// Replaces the file's content in place. The mode applies only if the file is created here, and the
// umask still reduces it.
base::Error WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::PathErr("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than offered, so the loop continues from the count already
    // written; an interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::PathErr("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return base::PathErr("close", path, errno);
  return nullptr;
}

// A signed decimal integer, as the descriptor's elements hold them.
base::Result<int64_t> ParseInt(const std::string& element, std::string_view text) {
  std::string t = Trim(text);
  // Number of leading characters taken by a sign, 0 or 1; it shifts the checks below past the
  // sign.
  size_t digits = !t.empty() && (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // Refuses empty text, a bare sign, other characters and more than 19 digits, the length of the
  // largest 64-bit value, 9223372036854775807.
  if (t.size() == digits || t.size() > 19 + digits ||
      t.find_first_not_of("0123456789", digits) != std::string::npos) {
    return {0, base::Errorf("strconv.ParseInt: parsing %q: invalid syntax (%s)", t, element)};
  }
  try {
    // Nineteen digits can still exceed the range, in which case stoll throws and the catch turns
    // that into an error.
    return {std::stoll(t), nullptr};
  } catch (const std::exception&) {
    return {0, base::Errorf("strconv.ParseInt: parsing %q: value out of range (%s)", t, element)};
  }
}

}  // namespace

// The initialisers read options_, because the parameter has been moved from by then, so options_
// must be declared before the members that use it. Runner and clock are held by reference: one
// passed in must outlive the manager. A null devices_ means that devices are not kept.
VolumeMgr::VolumeMgr(VolumeMgrConfig config, Options options)
    : VolumeMgrConfig(std::move(config)),
      options_(std::move(options)),
      runner_(options_.runner ? *options_.runner : base::SystemRunner()),
      clock_(options_.clock ? *options_.clock : base::SystemClock()),
      devices_(options_.keep_devices ? std::make_unique<DeviceMap>() : nullptr) {}

base::Result<std::unique_ptr<VolumeMgr>> NewVolumeMgr(VolumeMgrConfig config, Options options) {
  // Copied now because options is moved into the manager below.
  const std::string mounts = options.mounts_file;
  const std::string cg = options.cgroup_dir;
  auto vm = std::make_unique<VolumeMgr>(std::move(config), std::move(options));
  auto [root, err] = core::ResolveAbsolute(vm->ClusterName, vm->RootDirRelative, mounts);
  if (err) {
    // Without RequireMount an unresolved root is not fatal: the root stays empty, and methods that
    // need it return ErrNoRoot while RevokeVolume, which uses the relative root, still works.
    if (vm->RequireMount) {
      return {nullptr, core::Errorf(err, "Cannot resolve volume root directory")};
    }
    root.clear();
  }
  vm->RootDirAbsolute = root;
  vm->BlokkFormat = std::string(kBlokkFormat);
  vm->SupportSparse = false;
  // Set after construction, so a value given in the config does not survive.
  vm->RevokeTimeout = 5;
  if (!root.empty()) {
    // A missing staging directory fails Create later, with a clearer message.
    if (::mkdir((root + "/tmp").c_str(), 0755) != 0 && errno != EEXIST) {
      core::Log().Debugf("mkdir %s/tmp: %v", root, base::ErrnoError(errno));
    }
  }
  // An existing directory is the normal case after a restart.
  if (::mkdir(cg.c_str(), 0755) != 0 && errno != EEXIST && errno != ENOTEMPTY) {
    return {nullptr,
            core::Errorf(base::PathErr("mkdir", cg, errno), "Can't create orvane-target cgroup")};
  }
  return {std::move(vm), nullptr};
}

// For callers that cannot go on without a manager: a failure is logged and ends the process, so no
// null pointer is handed back.
std::unique_ptr<VolumeMgr> MustNewVolumeMgr(VolumeMgrConfig config, Options options) {
  auto [vm, err] = NewVolumeMgr(std::move(config), std::move(options));
  if (err) {
    core::Log().Print(base::Level::kPanic,
                      base::Sprintf("BUG: Can't allocate volume manager: %v", err));
    base::ExitProcess(1);
  }
  return std::move(vm);
}

// The gate before an id becomes part of a path. The name is checked first, so a bad id is reported
// as such even when the root is not resolved either.
base::Error VolumeMgr::CheckId(const std::string& id) const {
  if (auto err = core::CheckName("volume id", id)) return err;
  if (RootDirAbsolute.empty()) return ErrNoRoot();
  return nullptr;
}

base::Error VolumeMgr::CheckVolume(const core::Volume& vol) const { return CheckId(vol.VolumeID); }

// Checks nothing itself. The id must have passed CheckId or, as in Create, have been generated
// here; with an empty root the result would lie directly under "/".
std::string VolumeMgr::VolumeDir(const std::string& id) const {
  return base::CleanPath(RootDirAbsolute + "/" + id);
}

// Tools are started through this one call, which is what lets a substitute runner see and answer
// their command lines.
base::RunResult VolumeMgr::Run(const std::vector<std::string>& argv, base::Stdout out) const {
  return runner_.Run(argv, out);
}

// The file name is the same in both trees, so the path alone tells a stub from a real image, and
// lookups compare it as text with the tool's listing. Both forms must therefore be spelled as the
// tool prints them.
std::string VolumeMgr::GetImage(const core::Volume& vol, bool stub) const {
  return stub ? base::CleanPath(options_.stub_dir + "/" + vol.VolumeID + "/blokk")
              : VolumeDir(vol.VolumeID) + "/blokk";
}

// The descriptor lies beside its image, so one can be derived from the other by swapping the last
// path component.
std::string VolumeMgr::GetDescriptor(const core::Volume& vol, bool stub) const {
  return stub ? base::CleanPath(options_.stub_dir + "/" + vol.VolumeID + "/DiskDescriptor.xml")
              : VolumeDir(vol.VolumeID) + "/DiskDescriptor.xml";
}

base::Error VolumeMgr::BlokkInit(int64_t size, std::string_view format,
                                 const std::string& image) const {
  // Refused before the tool runs, so no partial image is left behind.
  if (size < kMinImageSize) return base::Errorf("minimal allowed image size is %d", kMinImageSize);
  core::Log().Debugf("create image %s with size %d", image, size);
  // Rounds up to whole sectors so the image is not smaller than asked: 16777217 bytes give 32769
  // sectors.
  const int64_t sectors = (size + 511) / 512;
  std::vector<std::string> argv = {
      options_.blokk, "init", "-f", std::string(format), "-s", std::to_string(sectors),
      "-t",           "none", image};
  core::Log().Debugf("exec: %v", argv);
  auto r = Run(argv);
  if (r.err) {
    core::Log().Errorf("Failed to create blokk image: %v %s", r.err, r.err_text);
    return r.err;
  }
  return nullptr;
}

// Reads the size from the descriptor file and does not run the tool. On failure the value is -1,
// which cannot be mistaken for a size.
base::Result<int64_t> VolumeMgr::ReadVolumeSize(const core::Volume& vol, bool stub) const {
  const std::string path = GetDescriptor(vol, stub);
  auto [text, err] = base::ReadFile(path);
  if (err) {
    core::Log().Errorf("Can't read file %s: %v", path, err);
    return {-1, err};
  }
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(text.data(), text.size());
  base::Error perr;
  int64_t sectors = 0;
  if (!parsed) {
    perr = base::NewError(parsed.description());
  } else {
    // The name of the root element is not checked. Looking up children of a missing node is
    // harmless in pugixml and yields null nodes.
    auto params = doc.document_element().child("Disk_Parameters");
    // Only Disk_size is used; the others are parsed so that a number that makes no sense in them
    // fails the read. Elements that are absent are skipped, so a descriptor without Disk_size
    // gives 0.
    for (const char* name : {"Disk_size", "Cylinders", "Heads", "Sectors", "Padding"}) {
      auto node = params.child(name);
      if (!node) continue;
      auto [n, nerr] = ParseInt(name, node.text().as_string());
      if (nerr) {
        perr = nerr;
        break;
      }
      if (std::string_view(name) == "Disk_size") sectors = n;
    }
  }
  if (perr) {
    core::Log().Errorf("can't parse %s - %v", path, perr);
    return {-1, perr};
  }
  core::Log().Debugf("vol %s, size=%d", vol.VolumeID, sectors);
  // Back from sectors to bytes: 32768 becomes 16777216.
  return {sectors * 512, nullptr};
}

base::Result<std::string> VolumeMgr::ListOutput() const {
  // Output has to be captured here because it is parsed, unlike runs where the exit status is
  // enough.
  auto r = Run({options_.blokk, "list"}, base::Stdout::kCapture);
  if (r.err) {
    core::Log().Errorf("Can't list blokk images: %v (%s)", r.err, r.err_text);
    return {"", r.err};
  }
  return {std::move(r.out), nullptr};
}

// Turns "loop2 /path/blokk" into an entry keyed by the image path, with device /dev/loop2 and the
// line's index. Parsing does not fail as a whole; a bad line is remembered in the result and Find
// decides whether it matters.
VolumeMgr::DeviceMap::Listing VolumeMgr::DeviceMap::Parse(const std::string& out) {
  Listing listing;
  const auto lines = Lines(out);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto f = Fields(lines[i]);
    // Any count but two, a blank line included, ends the parsing. Entries before it stay usable,
    // those after it are not read.
    if (f.size() != 2) {
      listing.malformed = base::NewError("Unexpected output of '/usr/sbin/blokk list' command");
      break;
    }
    // emplace does not overwrite, so the first line for an image wins.
    listing.devices.emplace(f[1], Listed{"/dev/" + f[0], i});  // a later line of it comes too late
  }
  return listing;
}

base::Result<VolumeMgr::Device> VolumeMgr::DeviceMap::Find(const Listing& listing,
                                                           const std::string& real,
                                                           const std::string& stub) {
  auto r = listing.devices.find(real), s = listing.devices.find(stub);
  const bool has_real = r != listing.devices.end(), has_stub = s != listing.devices.end();
  if (has_real && (!has_stub || r->second.line < s->second.line)) {
    return {{r->second.device, false}, nullptr};
  }
  if (has_stub) return {{s->second.device, true}, nullptr};
  // Neither image was seen. After a clean listing the error is null and the empty device means
  // "not mounted"; after a malformed one the volume may be on an unread line, so the error is
  // returned.
  return {{}, listing.malformed};
}

// Callers must tell three results apart: an error, a device, and an empty path without an error,
// which means the volume is not mounted.
base::Result<VolumeMgr::Device> VolumeMgr::GetDevice(const core::Volume& vol) const {
  if (auto err = CheckVolume(vol)) return {{}, err};
  const std::string real = GetImage(vol, false), stub = GetImage(vol, true);
  // The callback runs "list" only when the map has no complete listing.
  if (devices_) return devices_->Lookup(real, stub, [this] { return ListOutput(); });
  auto [out, err] = ListOutput();
  if (err) return {{}, err};
  return DeviceMap::Find(DeviceMap::Parse(out), real, stub);
}

base::Result<VolumeMgr::Device> VolumeMgr::DeviceMap::Lookup(
    const std::string& real, const std::string& stub,
    const std::function<base::Result<std::string>()>& list) {
  // Held while "list" runs, so lookups that arrive together wait for one listing instead of each
  // starting a run, and changes reported meanwhile are applied after it.
  base::MutexLock lock(mu_);
  if (!known_) {
    auto [out, err] = list();
    // known_ stays false, so a failed run is not remembered and the next lookup tries again.
    if (err) return {{}, err};
    Listing listing = Parse(out);
    // The devices past the malformed line are unknown: keeping the rest would hide them.
    if (listing.malformed) return Find(listing, real, stub);
    kept_ = std::move(listing);
    known_ = true;
  }
  return Find(kept_, real, stub);
}

// Before the first listing there is nothing to update, because that listing will show the device
// itself. The highest line number ranks the entry behind listed ones in Find, so the volume's
// other image has to be erased first, as Attached does.
void VolumeMgr::DeviceMap::Set(const std::string& image, const std::string& device) {
  base::MutexLock lock(mu_);
  if (known_) kept_.devices[image] = {device, std::numeric_limits<size_t>::max()};
}

// Needs no test of known_: without a complete listing the map is empty and the erase does nothing.
void VolumeMgr::DeviceMap::Erase(const std::string& image) {
  base::MutexLock lock(mu_);
  kept_.devices.erase(image);
}

// The flag and the entries go together, since Erase and Lookup rely on an unknown map being empty.
void VolumeMgr::DeviceMap::Forget() {
  base::MutexLock lock(mu_);
  known_ = false;
  kept_.devices.clear();
}

// Records a successful mount or swap. dev has to be the full path, like /dev/loop2, because it is
// returned as stored.
void VolumeMgr::Attached(const core::Volume& vol, bool stub, const std::string& dev) const {
  if (!devices_) return;
  // A volume has one image on a device at a time; a leftover entry for the other one would win in
  // Find.
  devices_->Erase(GetImage(vol, !stub));
  devices_->Set(GetImage(vol, stub), dev);
}

// Drops just the image that was unmounted, leaving an entry for the volume's other image in place.
void VolumeMgr::Unmounted(const core::Volume& vol, bool stub) const {
  if (devices_) devices_->Erase(GetImage(vol, stub));
}

// For runs that failed and may have taken effect or not: the next lookup asks the tool again.
void VolumeMgr::ForgetDevices() const {
  if (devices_) devices_->Forget();
}

// Drops the stub flag, so the caller cannot tell which image is behind the device.
base::Result<std::string> VolumeMgr::GetVolumeDev(const core::Volume& vol) const {
  auto [dev, err] = GetDevice(vol);
  return {dev.path, err};
}

base::Result<core::OrvaneAttrs> VolumeMgr::GetAttributes(const std::string& path) const {
  core::Log().Debugf("get-attr %s", path);
  auto r = Run({options_.orvane, "get-attr", path}, base::Stdout::kCapture);
  if (r.err) {
    auto err = core::Errorf(r.err, "Failed to get-attr %s - %s", path, r.err_text);
    core::Log().Errorf("%v", err);
    return {{}, err};
  }
  core::OrvaneAttrs attrs;
  for (const auto& line : Lines(r.out)) {
    size_t eq = line.find('=');
    // Lines without "=" or with more than one are passed over, so headings in the output do no
    // harm, but a value that contains "=" is not reported.
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) continue;
    // Blanks are trimmed from the key and kept in the value: " a= 1" is stored under "a" as " 1".
    attrs[Trim(std::string_view(line).substr(0, eq))] = line.substr(eq + 1);
  }
  return {attrs, nullptr};
}

base::Error VolumeMgr::SetAttribute(const std::vector<std::string>& args) const {
  core::Log().Debugf("set-attr %v", args);
  std::vector<std::string> argv = {options_.orvane, "set-attr"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  if (r.err) {
    auto err = core::Errorf(r.err, "Failed to set-attr %v - %s", args, r.err_text);
    core::Log().Errorf("%v", err);
    return err;
  }
  return nullptr;
}

// Takes blank-separated settings and starts one run for each: "a=1 b=2" makes two. The first
// failure stops the loop and leaves the earlier settings applied; -R is passed so they cover what
// lies below path.
base::Error VolumeMgr::SetAttributes(const std::string& path, const std::string& attrs) const {
  for (const auto& part : Fields(attrs)) {
    if (auto err = SetAttribute({"-R", path, part})) return err;
  }
  return nullptr;
}

// The volume, with its new id, is returned on failure as well, so a caller must look at the error
// and not at the id.
base::Result<core::Volume> VolumeMgr::Create(const std::string& name, int64_t size,
                                             const std::string& attrs) const {
  core::Volume vol = core::NewVolumeWithSerial();
  vol.Name = name;
  vol.Size = size;
  if (RootDirAbsolute.empty()) return {vol, ErrNoRoot()};
  // Staging lies below the same root as the final directory, which the rename at the end needs: it
  // cannot cross file systems.
  const std::string staging = RootDirAbsolute + "/tmp";
  auto [tmp, terr] = MakeTempDir(staging);
  if (terr) {
    core::Log().Errorf("Can't create temp directory at %s: %v", staging, terr);
    return {vol, terr};
  }
  // Exit for failures once the staging directory exists. It removes what was built and returns the
  // original error; a failed removal is just logged.
  auto fail = [&](base::Error err) -> base::Result<core::Volume> {
    if (auto rerr = RemoveAll(tmp)) core::Log().Errorf("Can't remove path %s: %v", tmp, rerr);
    return {vol, std::move(err)};
  };
  if (::mkdir((tmp + "/control").c_str(), 0755) != 0) {
    auto err = base::PathErr("mkdir", tmp + "/control", errno);
    core::Log().Errorf("Unable to create control dir: %v", err);
    return fail(err);
  }
  // Set while the directory is still empty, before info.json is written into it.
  if (auto err = SetAttribute({tmp + "/control", "mds-storage=1"})) {
    core::Log().Errorf("Failed to set orvane attribute: %v", err);
    return fail(err);
  }
  // The ordered type writes the keys in this sequence. Stat reads the same four keys back, so a
  // renamed key has to change in both places.
  nlohmann::ordered_json info = {
      {"Serial", vol.Serial}, {"USN", ""}, {"Product", ""}, {"Name", vol.Name}};
  if (auto err =
          WriteFile(tmp + "/control/info.json",
                    info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0644)) {
    core::Log().Errorf("Unable to write info file: %v", err);
    return fail(err);
  }
  // Applied before the image is created, so at this point the recursive run covers the directory
  // and its control part.
  if (auto err = SetAttributes(tmp, attrs)) {
    core::Log().Errorf("Failed to set orvane attribute: %v", err);
    return fail(err);
  }
  if (auto err = BlokkInit(size, BlokkFormat, tmp + "/blokk")) {
    core::Log().Errorf("Failed to init blokk image %s: %v", tmp + "/blokk", err);
    return fail(err);
  }
  // The image has to exist before its attribute can be set, which is why this follows BlokkInit.
  for (const std::string& path : {tmp + "/blokk", tmp}) {
    if (auto err = SetAttribute({path, "immediate-write=1"})) {
      core::Log().Errorf("Failed to set %s for %s: %v", "immediate-write=1", path, err);
      return fail(err);
    }
  }
  const std::string dir = VolumeDir(vol.VolumeID);
  // Publishes the finished volume in one step. Until then it exists under the staging directory,
  // which List leaves out.
  if (::rename(tmp.c_str(), dir.c_str()) != 0) {
    auto err = std::make_shared<base::LinkError>("rename", tmp, dir, base::ErrnoError(errno));
    core::Log().Errorf("Failed to rename %s -> %s: %v", tmp, dir, err);
    return fail(err);
  }
  return {vol, nullptr};
}

base::Error VolumeMgr::Delete(const core::Volume& vol) const {
  // Looks for the real image and the stub, so a volume mounted through either counts as in use.
  auto [dev, err] = GetDevice(vol);
  if (err) {
    core::Log().Errorf("Can't get volume %s dev: %v", vol.VolumeID, err);
    return err;
  }
  if (!dev.path.empty()) {
    core::Log().Infof(kVolumeInUse, vol.VolumeID);
    return core::ErrorfWithCode(core::ExitCode::Busy, "Volume %s is in use", vol.VolumeID);
  }
  const std::string dir = VolumeDir(vol.VolumeID);
  // The image goes first and by itself: if that fails, the descriptor and the control files are
  // still there and the volume can still be read.
  if (::unlink((dir + "/blokk").c_str()) != 0) {
    auto rerr = base::PathErr("remove", dir + "/blokk", errno);
    core::Log().Errorf("Can't remove volume image %s: %v", vol.VolumeID, rerr);
    return rerr;
  }
  if (auto rerr = RemoveAll(dir)) {
    core::Log().Errorf("Can't remove path %s: %v", dir, rerr);
    return rerr;
  }
  return nullptr;
}

// The result carries the id even on failure, and fields read before the failure stay filled in.
base::Result<core::Volume> VolumeMgr::Stat(const std::string& id) const {
  core::Volume vol;
  vol.VolumeID = id;
  if (auto err = CheckId(id)) return {vol, err};
  const std::string dir = VolumeDir(id);
  // Opened just to test the directory, so a missing volume is reported with its own errno and not
  // as an unreadable info file.
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {vol, base::PathErr("open", dir, errno)};
  ::close(fd);
  auto [text, rerr] = base::ReadFile(dir + "/control/info.json");
  if (rerr) return {vol, core::Errorf(rerr, "Failed to read info file")};
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto info = nlohmann::json::parse(text, nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    return {vol, core::Errorf(base::NewError("invalid JSON"), "Can't parse info file")};
  }
  auto field = [&](const char* key, std::string& to) -> base::Error {
    auto it = info.find(key);
    // A key that is absent or null leaves the field as it was; a value of another type is an
    // error.
    if (it == info.end() || it->is_null()) return nullptr;
    if (!it->is_string()) return base::Errorf("json: %s is not a string", key);
    to = it->get<std::string>();
    return nullptr;
  };
  for (auto [key, to] : {std::pair<const char*, std::string*>{"Serial", &vol.Serial},
                         {"USN", &vol.USN},
                         {"Product", &vol.Product},
                         {"Name", &vol.Name}}) {
    if (auto ferr = field(key, *to)) return {vol, core::Errorf(ferr, "Can't parse info file")};
  }
  // Size comes from the real image's descriptor, even while the stub is the one mounted.
  auto [size, serr] = ReadVolumeSize(vol, false);
  if (serr) return {vol, core::Errorf(serr, "Can't read volume size")};
  vol.Size = size;
  auto [used, uerr] = UsedSpace(vol);
  if (uerr) return {vol, uerr};
  vol.UsedSpace = used;
  return {vol, nullptr};
}

base::Result<int64_t> VolumeMgr::UsedSpace(const core::Volume& vol) const {
  if (auto err = CheckVolume(vol)) return {0, err};
  const std::string path = GetImage(vol, false);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return {0, core::Errorf(base::ErrnoError(errno), "Can't stat file %s", path)};
  }
  // st_blocks counts 512-byte units whatever the file system's block size, so this is the space
  // allocated and not the file's length: 8 blocks are 4096 bytes.
  return {static_cast<int64_t>(st.st_blocks) * 512, nullptr};
}

// Returns the names in directory order, unsorted and without checking that they are valid ids.
base::Result<std::vector<std::string>> VolumeMgr::List() const {
  std::vector<std::string> ids;
  if (RootDirAbsolute.empty()) return {ids, ErrNoRoot()};
  DIR* d = ::opendir(RootDirAbsolute.c_str());
  if (!d) {
    auto err = base::PathErr("open", RootDirAbsolute, errno);
    core::Log().Errorf("Can't open directory %s: %v", RootDirAbsolute, err);
    return {ids, err};
  }
  while (true) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        auto err = base::PathErr("readdirent", RootDirAbsolute, errno);
        ::closedir(d);
        core::Log().Errorf("Failed to list directory: %v", err);
        // Drops the names gathered so far, so a partial list is not taken for a complete one.
        return {{}, err};
      }
      break;
    }
    std::string name = e->d_name;
    // Matches "tmp" anywhere in the name, which covers the staging directory and also hides a
    // volume whose name contains it.
    if (name == "." || name == ".." || name.find("tmp") != std::string::npos) continue;
    struct stat st;
    // An entry may vanish between readdir and this call and is then skipped. Links are not
    // followed, so a link to a directory is not listed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) ids.push_back(name);
  }
  ::closedir(d);
  return {ids, nullptr};
}

base::Result<core::OrvaneAttrs> VolumeMgr::GetVolumeAttrs(const core::Volume& vol) const {
  if (auto err = CheckVolume(vol)) return {{}, err};
  // Reads the image's attributes, whereas SetVolumeAttr applies its settings to the whole volume
  // directory.
  return GetAttributes(GetImage(vol, false));
}

base::Error VolumeMgr::SetVolumeAttr(const core::Volume& vol, const std::string& attrs) const {
  if (auto err = CheckVolume(vol)) return err;
  return SetAttributes(VolumeDir(vol.VolumeID), attrs);
}

// Leans towards "attached": a bad id, an unresolved root or a stat that fails for another reason
// than ENOENT gives true, so only a marker known to be missing counts as detached.
bool VolumeMgr::IsAttached(const core::Volume& vol) const {
  if (CheckVolume(vol)) return true;
  struct stat st;
  const std::string marker = VolumeDir(vol.VolumeID) + "/control/.attached";
  return ::stat(marker.c_str(), &st) == 0 || errno != ENOENT;
}

// Creates the marker file that IsAttached looks for. Failures are fatal and not returned, and the
// code after each Fatalf relies on it not coming back.
void VolumeMgr::Attach(const core::Volume& vol) const {
  if (auto err = CheckVolume(vol)) core::Log().Fatalf("%v", err);
  // Makes a repeated call harmless: an existing marker is left alone.
  if (IsAttached(vol)) return;
  const std::string marker = VolumeDir(vol.VolumeID) + "/control/.attached";
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) core::Log().Fatalf("%v", base::PathErr("open", marker, errno));
  if (::close(fd) != 0) core::Log().Fatalf("%v", base::PathErr("close", marker, errno));
}

void VolumeMgr::Detach(const core::Volume& vol) const {
  if (auto err = CheckVolume(vol)) core::Log().Fatalf("%v", err);
  // Without a marker there is nothing to remove, so detaching twice is no error.
  if (!IsAttached(vol)) return;
  const std::string marker = VolumeDir(vol.VolumeID) + "/control/.attached";
  if (::unlink(marker.c_str()) != 0) {
    core::Log().Fatalf("%v", base::PathErr("remove", marker, errno));
  }
}

// Names the image by cluster and relative root instead of the mounted path, so it works on a node
// where the root could not be resolved.
base::Error VolumeMgr::RevokeVolume(const core::Volume& vol) const {
  // Checks the name directly, because CheckVolume would also insist on a resolved root.
  if (auto err = core::CheckName("volume id", vol.VolumeID)) return err;
  if (RootDirRelative.empty()) {
    return base::NewError("Can't revoke: no volume root directory is configured");
  }
  const std::string path = base::CleanPath(RootDirRelative + "/" + vol.VolumeID + "/blokk");
  core::Log().Debugf("revoke %s", path);
  auto r = Run({options_.orvane, "-c", ClusterName, "revoke", "-t", std::to_string(RevokeTimeout),
                "-p", path});
  if (!r.err) return nullptr;
  core::Log().Errorf("Failed to revoke file %s - %v (%s)", path, r.err, r.err_text);
  // The exit status does not tell the causes apart, so they are read from the tool's error text.
  // "timeout" is looked for first and wins if both texts appear; other failures go back unchanged.
  if (r.err_text.find("timeout") != std::string::npos) {
    return dwex_io::dwexerr::ErrResponseTimeout;
  }
  if (r.err_text.find(dwex_io::dwexerr::ErrNotFound->Text()) != std::string::npos) {
    return dwex_io::dwexerr::ErrNotFound;
  }
  return r.err;
}

}  // namespace volmgr
