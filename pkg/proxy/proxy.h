// The redirect proxy of one active/active target group on this node: for every other node of the
// group it logs this node's initiator in to the redirect target that node exports for this node,
// reads the SCSI disks the session brings in, and registers the disks of this node's LUNs with
// the local kernel target as pass-through devices.
//
//   auto p = proxy::New(ctx, my_id, group, targeter);
//   p->SetChap(chap);                           // the cluster key's (core/redirect_chap.h)
//   p->Update(group);                           // on every apply of the group
//   if (auto err = p->SetPortal(node_id, portal)) log...;   // a node's redirect portal is known
//   p->Destroy();                               // the group left this node
//
// Tasks: the caller's for New, Update, SetPortal and Destroy (one caller at a time is expected,
// the monitor's state); one task per started host, which runs its commands outside every lock.
// Lock order: a host's lock before the proxy's lock. The proxy lock is never held while taking a
// host lock or waiting for a host's task. The proxy keeps copies of what it reads from a group,
// never a pointer into it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "pkg/core/redirect_chap.h"
#include "pkg/core/target.h"
#include "pkg/core/target_group.h"
#include "pkg/core/targeter.h"
#include "pkg/iscsiadm/iscsiadm.h"

namespace proxy {

struct Options {
  // The node's initiator; one with the fixed programs when null.
  const iscsiadm::Initiator* initiator = nullptr;
  // Paces the scans a host tries again after a failure; the system clock when null.
  base::Clock* clock = nullptr;
};

class HostInfo;

// The CHAP credentials the hosts log in with. Any task; the lock is a leaf.
class LoginChap {
 public:
  void Set(const core::RedirectChap& chap) ORV_EXCLUDES(mu_);
  std::optional<core::RedirectChap> Get() const ORV_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::optional<core::RedirectChap> chap_ ORV_GUARDED_BY(mu_);
};

// Told by a host whenever it has read its disks.
class DisksListener {
 public:
  virtual ~DisksListener() = default;
  // Called with the host's lock held. `complete`: whether the host showed a disk for every LUN of
  // this node. An error: a disk could not be registered and is not counted; the host scans again.
  virtual base::Error disksChanged(HostInfo& host, bool& complete) = 0;
};

class Proxy : public DisksListener {
 public:
  // Use New. this node must be in the group; a null targeter is a broken invariant.
  Proxy(const base::Context& ctx, std::string id, const core::TargetGroup& group,
        core::Targeter* targeter, Options options = {});
  // Destroys the proxy unless that was done.
  ~Proxy() override;
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Follows a newly applied configuration of the group: hosts of nodes that left are stopped
  // and cleaned up (after the proxy lock is released), nodes that joined get unstarted hosts,
  // and the LUN set follows this node's LUNs. When this node gained LUNs, every started host
  // scans its session again; a scan that finds no disk for some LUN is followed by a few paced
  // ones, since the other node may add the LUN to its redirect target later.
  void Update(const core::TargetGroup& group);
  // Starts the host of the node with its redirect portal: "host %s not found" for a node without
  // a host; a started host stays as it is (success). A failure to create the initiator's node
  // record is returned and the host stays unstarted, to be tried again at the next call.
  base::Error SetPortal(std::string_view node_id, const core::Portal& portal);
  // The credentials of every later login: the redirect targets take no login without them, so
  // a host does not log in before the first call (it tries again, paced). Sessions stay.
  void SetChap(const core::RedirectChap& chap) { chap_.Set(chap); }
  // Unregisters every disk and stops and cleans up every host. A later SetPortal creates
  // nothing.
  void Destroy();

  // What the proxy holds, for the dump and tests.
  struct HostView {
    uint32_t idx = 0;
    bool started = false;
    bool scanned = false;  // started, and its disks were read
    std::optional<iscsiadm::Session> session;
    std::map<uint64_t, iscsiadm::ISCSIDevice> disks;  // by LUN number
  };
  std::map<std::string, HostView> Hosts() const;
  // LUN id -> remote node id -> the disk that node last showed for it.
  std::map<int, std::map<std::string, iscsiadm::ISCSIDevice>> Luns() const;
  const std::string& id() const { return id_; }
  uint32_t idx() const { return idx_; }
  std::string GroupId() const;

  // The host's lock is held by the caller (the host's task).
  base::Error disksChanged(HostInfo& host, bool& complete) override;

 private:
  struct Lun {
    int id = 0;
    std::map<std::string, std::optional<iscsiadm::ISCSIDevice>> disks;  // remote node id ->
  };
  // A copy of what the proxy reads from a group.
  struct GroupView {
    std::string id;
    std::map<std::string, uint32_t> nodes;  // node id -> index
    std::set<int> my_luns;                  // this node's LUN ids
  };
  static GroupView ViewOf(const core::TargetGroup& group, const std::string& my_id);

  // Unregisters and forgets every disk recorded for the host.
  void DropHostDisks(const std::string& host_id) ORV_REQUIRES(mu_);
  // Exist and NotSupported count as done (the disk is there, or never will be on this kernel).
  base::Error RegisterDisk(const iscsiadm::ISCSIDevice& disk) ORV_REQUIRES(mu_);
  // A refusal leaves the disk owed: the retry task unregisters it again until that holds.
  void UnregisterDisk(const iscsiadm::ISCSIDevice& disk) ORV_REQUIRES(mu_);
  // The retry task's body, paced on the clock; it waits for the next debt when none is left.
  void RetryUnregisters(const base::Context& ctx) ORV_EXCLUDES(mu_);

  // Constant after construction.
  const std::string id_;
  core::Targeter* const targeter_;
  const iscsiadm::Initiator* initiator_;
  std::unique_ptr<iscsiadm::Initiator> own_initiator_;
  base::Clock* const clock_;
  const uint32_t idx_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Before the hosts, which read it until they are stopped.
  LoginChap chap_;

  mutable base::Mutex mu_;
  GroupView group_ ORV_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<HostInfo>> hosts_ ORV_GUARDED_BY(mu_);
  std::map<int, Lun> luns_ ORV_GUARDED_BY(mu_);
  bool destroyed_ ORV_GUARDED_BY(mu_) = false;
  // Disks the kernel would not let go of, by id; a disk found again leaves it.
  std::map<std::string, iscsiadm::ISCSIDevice> unregisterOwed_ ORV_GUARDED_BY(mu_);
  bool retrierStarted_ ORV_GUARDED_BY(mu_) = false;
  base::Chan<bool> retryWake_{1};
  // Last: it ends before the members it uses. Not ended by Destroy, whose disks may be owed.
  base::Task retrier_;
};

// A new proxy with no hosts and no LUNs; Update brings them.
std::unique_ptr<Proxy> New(const base::Context& ctx, std::string id, const core::TargetGroup& group,
                           core::Targeter* targeter, Options options = {});

}  // namespace proxy
