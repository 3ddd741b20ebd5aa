// How the SCST backend reaches the kernel target: every read and write of its sysfs tree, the
// management commands with their try-again protocol, and the paths of targets and LUNs. The
// driver and the reader share one of these; all file access goes through the file-tree seam.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/file_tree.h"
#include "base/log.h"
#include "pkg/core/target.h"

namespace scst {

inline constexpr char kSCSTRoot[] = "/sys/kernel/scst_tgt";
inline constexpr char kBlkioDir[] = "/sys/fs/cgroup/blkio/orvane-target";

// Where the kernel is and what the backend waits with. The defaults are the real ones.
struct Options {
  std::string root = kSCSTRoot;
  std::string blkio_dir = kBlkioDir;
  base::FileTree* tree = nullptr;  // the real file system
  base::Clock* clock = nullptr;    // the system clock
  base::Logger* log = nullptr;     // the program log
};

// An SCST target driver: "iscsi" or "qla2x00t".
using TargetDriver = std::string;
inline constexpr std::string_view DriverISCSI = "iscsi";
inline constexpr std::string_view DriverFC = "qla2x00t";

// The driver of the two fabrics SCST serves; any other fabric is refused with the plain error
// "Unsupported fabric: <fabric>".
base::Result<TargetDriver> fabric2Driver(std::string_view fabric);
// A driver name other than the two is a broken invariant.
core::Fabric driver2Fabric(std::string_view driver);

class Sysfs {
 public:
  explicit Sysfs(const Options& options);

  // root + "/" + rel.
  std::string Path(std::string_view rel) const;

  // Traced at debug level as "[ echo %q > %s ]", then written.
  base::Error scstSysfsWrite(const std::string& path, std::string_view text) const;
  base::Error scstSysfsMgmtWrite(const std::string& path, std::string_view text) const;
  // scstSysfsWrite of a value attribute, unless ReadValue gives the value already: a restart
  // that changes nothing writes nothing. A failed read writes.
  base::Error scstSysfsSet(const std::string& path, std::string_view text) const;
  // The value of an attribute: its whole text, read up to the first short read, without its
  // trailing line ends and then a trailing "\n[key]", the line by which the kernel marks what
  // belongs to its saved configuration.
  base::Result<std::string> ReadValue(const std::string& path) const;
  // The write without trace. A management command answered with EAGAIN takes its outcome from
  // last_sysfs_mgmt_res; EAGAIN on an attribute is returned without a log line; other failures
  // are logged at error level.
  base::Error doScstSysfsWrite(const std::string& path, std::string_view text, bool mgmt) const;
  // The whole attribute; EAGAIN is waited out in steps of 500 ms without bound.
  base::Result<std::string> scstSysfsRead(const std::string& path) const;
  // False only when the path does not exist.
  bool isExists(const std::string& path) const;
  // The failure to look is returned with false.
  base::Result<bool> isDirEmpty(const std::string& path) const;

  // The target's directory; its fabric must have a driver (see fabric2Driver).
  std::string targetRoot(const core::Target& target) const;
  std::string lunRoot(const core::Target& target, int lun) const;
  std::string iniGroupLunRoot(const core::Target& target, std::string_view ini, int lun) const;
  std::string iniGroupLunsMgmtFile(const core::Target& target, std::string_view ini) const;

  base::FileTree& Tree() const { return *tree_; }
  base::Clock& Clock() const { return *clock_; }
  base::Logger& Log() const;
  const std::string& BlkioDir() const { return blkio_dir_; }

 private:
  std::string root_;
  std::string blkio_dir_;
  base::FileTree* tree_;
  base::Clock* clock_;
  base::Logger* log_;
};

// Which failures of a management command the operation reports; the others count as success.
enum class Report {
  Any,
  ExistOnly,
  NotExistOnly,
  AllButExist,
  AllButNotExist,
};
// The failure to report under the rule, or null.
base::Error Reported(const base::Error& err, Report rule);

}  // namespace scst
