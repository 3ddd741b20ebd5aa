// The SCST kernel target as the monitor and the tool see it through sysfs: directories,
// attributes, management files and links under one mutex, with the errnos the kernel answers,
// its try-again mode, sessions with their counters, and a log of every write.
//
// Paths are relative to the target's root ("targets/iscsi/mgmt"; "" is the root). Two front ends
// serve it: ModelTree (the file-tree seam, in process) and standin-scst (a FUSE mount).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/file_tree.h"
#include "base/mutex.h"

namespace standin::scst {

struct Options {
  bool no_pr = false;  // a kernel without reservation support
  bool fc = false;     // the FC driver "qla2x00t" is loaded
  int eagain_mgmt = 0;
  base::Clock* clock = nullptr;  // the system clock unless given
};

struct Knobs {
  // N of every 4 management writes run and then answer EAGAIN (0 ... 4).
  int eagain_mgmt = 0;
  // Reads of last_sysfs_mgmt_res that answer EAGAIN after such a write.
  int pending_reads = 1;
  // How long a forced close takes.
  int64_t close_delay_ms = 0;
  // blkio_cgroup refuses writers outside a group ending in "/orvane-target".
  bool require_blkio_writer = false;
};

// Who writes: a thread id and its blkio control group ("/orvane-target"; "" for the root group).
struct Writer {
  int64_t tid = 0;
  std::string blkio_cgroup;
};

struct LogEntry {
  uint64_t seq = 0;
  base::TimePoint t;
  std::string path;
  std::string text;  // the IncomingUser secret as "*"
  int err = 0;
  bool eagain = false;
};

struct SessionSpec {
  std::string driver = "iscsi";
  std::string target;  // kernel form
  std::string initiator;
  std::string ip;
  std::vector<int> luns;
  bool sticky = false;
};

// A login as the initiator presents it: its session's spec and, when it offers CHAP, the user
// and secret of its node record.
struct LoginSpec {
  std::string target;  // kernel form
  std::string initiator;
  std::string ip;
  std::string user;
  std::string secret;
};

enum class LoginResult { kOk, kNoTarget, kDisabled, kServiceOff, kAuthFailed };

struct BlkioBinding {
  int64_t tid = 0;
  std::string cgroup;
};

struct TargetInfo {
  bool exists = false;
  bool enabled = false;
  bool service_on = false;
  std::vector<int> luns;
};

class Model {
 public:
  explicit Model(Options options = {});
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The file operations; each answers an errno.
  int Read(const std::string& path, std::string* text);
  int Write(const std::string& path, std::string_view text, int64_t offset,
            const Writer& writer = {});
  int Stat(const std::string& path, base::FileStat* st);
  int Lstat(const std::string& path, base::FileStat* st);
  int ReadDir(const std::string& path, std::vector<base::DirEntry>* entries);
  // The link's target relative to the root ("devices/vol1").
  int ReadLink(const std::string& path, std::string* target);

  // Control.
  Knobs GetKnobs() const;
  void SetKnobs(const Knobs& knobs);
  // Writes whose path equals `match`, or management commands that start with it, fail with the
  // errno; count <= 0: always.
  void Fail(std::string match, int err, int count);
  // Plain writes of the path answer EAGAIN without effect, count times.
  void EagainAttr(std::string path, int count);
  // An FC port (colon form) appears under targets/qla2x00t; false without the FC driver or when
  // it exists.
  bool AddFCTarget(std::string_view wwn);
  // false when the target does not exist.
  bool AddSession(const SessionSpec& spec);
  bool DelSession(std::string_view driver, std::string_view target, std::string_view initiator);
  // Overrides a counter or histogram: path -> text (without the line end).
  int SetStats(const std::string& path, std::string_view text);
  TargetInfo GetTargetInfo(std::string_view target) const;
  // An iSCSI login as the kernel takes it: the target must exist and be enabled with the service
  // on, and a target with incoming users takes only the user and secret of one of them. A taken
  // login is a session of the initiator with the target's LUNs, which *luns gets.
  LoginResult Login(const LoginSpec& login, std::vector<int>* luns);
  // Power loss: the tree as after boot, the log and counters kept.
  void Reset();

  // Told the paths that ceased to exist in a change (a directory stands for what it held), after
  // the change and before the call that made it returns, on that call's thread and outside the
  // lock: a front end that caches names drops them before it answers. Set before the model is
  // shared.
  using RemovedFn = std::function<void(const std::vector<std::string>& paths)>;
  void OnRemoved(RemovedFn fn) { on_removed_ = std::move(fn); }

  std::vector<LogEntry> Log() const;
  void ClearLog();
  int64_t WatchdogResets() const;
  int64_t WatchdogTTL() const;
  std::map<std::string, BlkioBinding> BlkioBindings() const;
  // The whole tree, one line per entry: "path" for directories, "path = text" for attributes
  // (as they read), "path -> target" for links.
  std::string DumpTree() const;

  // The blkio group of in-process writers: a thread that wrote to the group's "tasks".
  void JoinBlkio(int64_t tid);
  std::string BlkioGroupOf(int64_t tid) const;

  struct Node;

 private:
  int ReadLocked(const std::string& path, std::string* text) ORV_REQUIRES(mu_);
  int WriteLocked(const std::string& path, std::string_view text, const Writer& writer)
      ORV_REQUIRES(mu_);
  int RunCommand(const std::vector<std::string>& at, Node* mgmt, std::string_view line)
      ORV_REQUIRES(mu_);
  int WriteAttr(const std::vector<std::string>& at, Node* node, std::string value,
                const Writer& writer) ORV_REQUIRES(mu_);
  void Boot() ORV_REQUIRES(mu_);
  void CloseSession(const std::vector<std::string>& session_path) ORV_REQUIRES(mu_);
  void RemoveSession(const std::vector<std::string>& session_path) ORV_REQUIRES(mu_);
  bool DeviceInUse(std::string_view name) const ORV_REQUIRES(mu_);
  bool DeviceInGroup(std::string_view name) const ORV_REQUIRES(mu_);
  bool RtpiTakenByOtherEnabled(const Node* target, const std::string& rtpi) const ORV_REQUIRES(mu_);
  std::string Render(const std::vector<std::string>& at, const Node* node) const ORV_REQUIRES(mu_);
  void AddLog(const std::string& path, std::string text, int err, bool eagain) ORV_REQUIRES(mu_);
  // Erases dir's entry name (dir_path is the directory's canonical path): whether there was one.
  bool Erase(Node* dir, const std::string& dir_path, const std::string& name) ORV_REQUIRES(mu_);
  // The removals of the change under way, for the observer.
  std::vector<std::string> TakeRemoved() ORV_REQUIRES(mu_);
  void Notify(const std::vector<std::string>& removed) ORV_EXCLUDES(mu_);

  // Constant after construction.
  const Options options_;
  base::Clock* const clock_;
  // Set before the model is shared.
  RemovedFn on_removed_;

  mutable base::Mutex mu_;
  std::unique_ptr<Node> root_ ORV_GUARDED_BY(mu_);
  Knobs knobs_ ORV_GUARDED_BY(mu_);
  uint64_t mgmt_writes_ ORV_GUARDED_BY(mu_) = 0;
  bool outcome_pending_ ORV_GUARDED_BY(mu_) = false;
  int outcome_reads_left_ ORV_GUARDED_BY(mu_) = 0;
  int outcome_err_ ORV_GUARDED_BY(mu_) = 0;
  struct Failure {
    std::string match;
    int err = 0;
    int count = 0;
  };
  std::vector<Failure> failures_ ORV_GUARDED_BY(mu_);
  std::map<std::string, int> eagain_attr_ ORV_GUARDED_BY(mu_);
  std::vector<LogEntry> log_ ORV_GUARDED_BY(mu_);
  uint64_t seq_ ORV_GUARDED_BY(mu_) = 0;
  int64_t watchdog_resets_ ORV_GUARDED_BY(mu_) = 0;
  int64_t watchdog_ttl_ ORV_GUARDED_BY(mu_) = 0;
  std::optional<base::TimePoint> last_reset_ ORV_GUARDED_BY(mu_);
  std::map<std::string, BlkioBinding> blkio_ ORV_GUARDED_BY(mu_);
  std::set<int64_t> blkio_members_ ORV_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<base::Timer>> closing_ ORV_GUARDED_BY(mu_);
  std::vector<std::string> removed_ ORV_GUARDED_BY(mu_);
};

// The state texts a port group takes.
bool ValidState(std::string_view text);

}  // namespace standin::scst
