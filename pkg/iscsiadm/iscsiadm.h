// The node's own iSCSI initiator as the redirect proxy drives it: initiator node records, log in,
// rescan and log out of sessions, the session list and the SCSI disks a session brought in.
//
//   iscsiadm::Initiator ini;  // the node's fixed programs and session class
//   auto [t, err] = ini.AddTarget(ctx, wwn, "10.0.0.2:3260", 1);
//   auto [s, lerr] = ini.Login(ctx, t);
//   auto [disks, derr] = ini.ListDevices(t.Tag());
//
// Nothing is kept between calls: every answer comes from a fresh run. Several tasks may call the
// same Initiator at once; each call runs its own commands on the calling task. A command bound to
// a context is killed when the context ends, and the call then fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/runner.h"

namespace iscsiadm {

inline constexpr std::string_view kIscsiadm = "/usr/sbin/iscsiadm";
inline constexpr std::string_view kLsscsi = "/usr/bin/lsscsi";
inline constexpr std::string_view kSessionClass = "/sys/class/iscsi_session";

// A remote target as the initiator knows it.
struct DiscoveredTarget {
  std::string Portal;    // address ":" port
  int32_t PortalID = 0;  // the target portal group tag
  std::string WWN;

  // "<portal>,<portal id> <wwn>".
  std::string String() const;
  // The transport under which the target's disks are listed: "<wwn>,t,0x<portal id in hex>".
  std::string Tag() const;
  bool operator==(const DiscoveredTarget&) const = default;
};

// An open session of the initiator.
struct Session {
  std::string Protocol;  // always "tcp"
  int32_t ID = 0;        // the kernel's session number
  DiscoveredTarget Target;
  bool operator==(const Session&) const = default;
};

// A SCSI disk seen by the initiator.
struct ISCSIDevice {
  std::string ID;        // "host:channel:target:lun"
  std::string BlockDev;  // the device node as listed
  uint64_t Lun = 0;
  // The address up to its last colon: "host:channel:target".
  std::string GetPrefix() const;
  bool operator==(const ISCSIDevice&) const = default;
};

// "Bad format of device ID" unless the address has exactly four parts; the LUN part must be a
// decimal number.
base::Result<ISCSIDevice> NewISCSIDevice(std::string_view address, std::string_view block_dev);

// "<portal>,<portal id> <wwn>": "bad target format", or the portal id's parse failure.
base::Result<DiscoveredTarget> NewDiscoveredTarget(std::string_view text);

// The output of "iscsiadm -m session". Lines that do not parse are dropped.
std::vector<Session> ParseSessions(std::string_view output);

// The disks of "lsscsi -t" whose transport is the tag, keyed by address. Fails as a whole
// ("unexpected output from lsscsi") on a line that is not four fields, and on a bad address.
base::Result<std::map<std::string, ISCSIDevice>> ParseScsiDevices(std::string_view output,
                                                                  std::string_view tag);

struct Options {
  std::string iscsiadm{kIscsiadm};
  std::string lsscsi{kLsscsi};
  std::string session_class{kSessionClass};
  base::Runner* runner = nullptr;  // base::SystemRunner() when null
};

class Initiator {
 public:
  explicit Initiator(Options options = {});

  // Creates the node record of the target at portal,portal_id (the WWN trimmed of white space).
  base::Result<DiscoveredTarget> AddTarget(const base::Context& ctx, std::string_view wwn,
                                           std::string_view portal, int32_t portal_id) const;
  // Has the target's node record offer CHAP with the user and secret at its next login
  // (node.session.auth.*). The secret is in no trace and no error.
  base::Error SetChap(const base::Context& ctx, const DiscoveredTarget& target,
                      std::string_view user, std::string_view secret) const;
  // Deletes every node record of the target's WWN.
  base::Error DeleteTarget(const base::Context& ctx, const DiscoveredTarget& target) const;
  // Logs in to the target and finds its session by Tag (WWN and portal group tag, not the
  // portal's address): "Can't find active session for target :<tag>" when none is listed.
  base::Result<Session> Login(const base::Context& ctx, const DiscoveredTarget& target) const;
  // Untraced; fails when iscsiadm does (also when there is no session at all).
  base::Result<std::vector<Session>> ListSessions() const;
  // Refreshes the session's LUNs.
  base::Error Rescan(const base::Context& ctx, const Session& session) const;
  // Logs the session out.
  base::Error Close(const base::Context& ctx, const Session& session) const;
  // Whether the kernel still shows the session's class directory.
  bool IsActive(const Session& session) const;
  // Untraced.
  base::Result<std::map<std::string, ISCSIDevice>> ListDevices(std::string_view tag) const;

 private:
  base::Error ExecCli(const base::Context& ctx, std::vector<std::string> args) const;

  const Options options_;
  base::Runner& runner_;
};

}  // namespace iscsiadm
