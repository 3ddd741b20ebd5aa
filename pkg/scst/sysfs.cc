/*
 * Carries out sysfs reads and writes for the SCST backend and builds the paths they use. A fabric
 * name maps to a driver name, which with the root gives a target's directory, and LUN and
 * initiator group paths extend that. Both traced writes end in doScstSysfsWrite, which for a
 * management command answered with EAGAIN goes on to scstSysfsRead for the outcome. Callers then
 * pass that error through Reported to choose which failures count.
 */
#include "pkg/scst/sysfs.h"

#include <cerrno>

#include "base/context.h"
#include "base/sprintf.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/sysfs/sysfs.h"

namespace scst {

namespace {

constexpr std::chrono::milliseconds kTryAgainPause{500};

}  // namespace

base::Result<TargetDriver> fabric2Driver(std::string_view fabric) {
  if (fabric == core::FabricISCSI) return {std::string(DriverISCSI), nullptr};
  if (fabric == core::FabricFC) return {std::string(DriverFC), nullptr};
  return {"", base::NewError("Unsupported fabric: " + std::string(fabric))};
}

core::Fabric driver2Fabric(std::string_view driver) {
  if (driver == DriverISCSI) return std::string(core::FabricISCSI);
  if (driver == DriverFC) return std::string(core::FabricFC);
  core::Bug("Unknown driver %s", std::string(driver));
}

Sysfs::Sysfs(const Options& options)
    : root_(options.root),
      blkio_dir_(options.blkio_dir),
      tree_(options.tree != nullptr ? options.tree : &base::RealFileTree()),
      clock_(options.clock != nullptr ? options.clock : &base::SystemClock()),
      log_(options.log) {}

// A missing logger is looked up at each call, while the tree and the clock are settled once in the
// constructor.
base::Logger& Sysfs::Log() const { return log_ != nullptr ? *log_ : core::Log(); }

std::string Sysfs::Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

base::Error Sysfs::scstSysfsWrite(const std::string& path, std::string_view text) const {
  Log().Debugf("[ echo %q > %s ]", text, path);
  return doScstSysfsWrite(path, text, false);
}

base::Error Sysfs::scstSysfsMgmtWrite(const std::string& path, std::string_view text) const {
  Log().Debugf("[ echo %q > %s ]", text, path);
  return doScstSysfsWrite(path, text, true);
}

base::Error Sysfs::scstSysfsSet(const std::string& path, std::string_view text) const {
  auto [now, err] = ReadValue(path);
  // ReadValue has removed the kernel's marker, so a stored "8\n[key]\n" equals "8" here and
  // nothing is written.
  if (!err && now == text) return nullptr;
  return scstSysfsWrite(path, text);
}

base::Result<std::string> Sysfs::ReadValue(const std::string& path) const {
  auto [text, err] = sysfs::Attribute(path, tree_).Read(sysfs::Attribute::Until::kShortRead);
  if (err) return {"", err};
  while (!text.empty() && text.back() == '\n') text.pop_back();
  constexpr std::string_view kKey = "\n[key]";
  // The size check keeps the subtraction from wrapping on short text. For "8\n[key]\n" the loop
  // above leaves "8\n[key]", 7 characters; the last 6 match and "8" remains.
  if (text.size() >= kKey.size() &&
      text.compare(text.size() - kKey.size(), kKey.size(), kKey) == 0) {
    text.resize(text.size() - kKey.size());
  }
  return {std::move(text), nullptr};
}

base::Error Sysfs::doScstSysfsWrite(const std::string& path, std::string_view text,
                                    bool mgmt) const {
  sysfs::Attribute attr(path, tree_);
  base::Error err = attr.Write(text);
  if (!err) return nullptr;
  if (base::ErrnoOf(err) == EAGAIN) {
    // The kernel ran the command in the background: its outcome is the result's.
    if (mgmt) return scstSysfsRead(Path("last_sysfs_mgmt_res")).err;
    return err;
  }
  Log().Errorf("%v", err);
  return err;
}

base::Result<std::string> Sysfs::scstSysfsRead(const std::string& path) const {
  while (true) {
    sysfs::Attribute attr(path, tree_);
    auto [text, err] = attr.Read();
    // Success leaves the loop here as well as a lasting failure; text and error go back together.
    if (base::ErrnoOf(err) != EAGAIN) return {std::move(text), err};
    base::IgnoreError(clock_->Sleep(base::Background(), kTryAgainPause));  // Background never ends
  }
}

bool Sysfs::isExists(const std::string& path) const {
  base::FileStat st;
  // Errors other than ENOENT count as existing, so the caller goes on to its write and gets the
  // real failure from there.
  return tree_->Stat(path, &st) != ENOENT;
}

base::Result<bool> Sysfs::isDirEmpty(const std::string& path) const {
  std::vector<base::DirEntry> entries;
  if (const int code = tree_->ReadDir(path, &entries)) {
    return {false, base::PathErr("open", path, code)};
  }
  return {entries.empty(), nullptr};
}

std::string Sysfs::targetRoot(const core::Target& target) const {
  // The error of fabric2Driver is not looked at here: an unsupported fabric would leave the driver
  // part empty, so the fabric has to be checked before, as checkTarget does.
  return Path("targets/" + fabric2Driver(target.Fabric).value + "/" + core::WWN2sysfs(target));
}

std::string Sysfs::lunRoot(const core::Target& target, int lun) const {
  return targetRoot(target) + "/luns/" + std::to_string(lun);
}

std::string Sysfs::iniGroupLunRoot(const core::Target& target, std::string_view ini,
                                   int lun) const {
  return targetRoot(target) + "/ini_groups/" + std::string(ini) + "/luns/" + std::to_string(lun);
}

std::string Sysfs::iniGroupLunsMgmtFile(const core::Target& target, std::string_view ini) const {
  return targetRoot(target) + "/ini_groups/" + std::string(ini) + "/luns/mgmt";
}

base::Error Reported(const base::Error& err, Report rule) {
  if (!err) return nullptr;
  // The rule works on the exit code, not the errno. Under AllButExist a command failing with Exist
  // gives null, while one failing with EIO gives its error back unchanged.
  const core::ExitCode code = core::Err2ExitCode(err);
  switch (rule) {
    case Report::Any:
      return err;
    case Report::ExistOnly:
      return code == core::ExitCode::Exist ? err : nullptr;
    case Report::NotExistOnly:
      return code == core::ExitCode::NotExist ? err : nullptr;
    case Report::AllButExist:
      return code == core::ExitCode::Exist ? nullptr : err;
    case Report::AllButNotExist:
      return code == core::ExitCode::NotExist ? nullptr : err;
  }
  return err;
}

}  // namespace scst
