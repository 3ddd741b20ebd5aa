/*
 * Drives the node's iSCSI initiator by running iscsiadm and lsscsi and turning their text into
 * targets, sessions and disks. Commands that change something go through ExecCli, which logs them
 * with secrets masked, while the listings capture stdout and pass it to the free parsing
 * functions. A target's tag ties the steps together: Login picks its session by it, and
 * ListDevices picks the disks. The node record must exist before CHAP settings or a login can use
 * it, so AddTarget comes first, then SetChap where wanted, then Login.
 */
#include "pkg/iscsiadm/iscsiadm.h"

#include <sys/stat.h>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "pkg/core/log.h"

namespace iscsiadm {

namespace {

// Longer lines of the disk listing end the reading (a line reader's limit).
constexpr size_t kMaxLine = 64 * 1024;
// iscsiadm's exit status for a login to a target it has a session with.
constexpr int kSessionExists = 15;

// The lines are views into text, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Empty parts are kept, so n separators give n + 1 parts and even an empty text gives one. Callers
// rely on that count to refuse a missing or surplus separator.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

base::Result<Session> NewSession(std::string_view line) {
  const std::vector<std::string> f = base::Fields(line);
  // Fields past the fourth, such as a trailing "(non-flash)", are ignored.
  if (f.size() < 4) return {{}, base::NewError("bad session format")};
  if (f[0] != "tcp:") return {{}, base::NewError("unknown protocol - " + f[0])};
  // "[3]" becomes 3. Parsing to 32 bits refuses larger numbers, which keeps the cast below
  // lossless.
  auto [id, ierr] = base::ParseInt(base::Trim(f[1], "[]"), 10, 32);
  if (ierr) return {{}, base::NewError("bad session format - wrong session ID")};
  // Only these two fields are joined again, because NewDiscoveredTarget refuses any other number
  // of them.
  auto [target, terr] = NewDiscoveredTarget(f[2] + " " + f[3]);
  if (terr) return {{}, terr};
  return {Session{"tcp", static_cast<int32_t>(id), target}, nullptr};
}

}  // namespace

std::string DiscoveredTarget::String() const {
  return base::Sprintf("%s,%d %s", Portal, PortalID, WWN);
}

// The text must equal lsscsi's transport column exactly, since ParseScsiDevices compares the whole
// string: portal id 255 gives "<wwn>,t,0xff".
std::string DiscoveredTarget::Tag() const {
  return base::Sprintf("%s,t,0x%x", WWN, static_cast<uint32_t>(PortalID));
}

// An ID without a colon comes back whole, as rfind then yields npos.
std::string ISCSIDevice::GetPrefix() const { return ID.substr(0, ID.rfind(':')); }

base::Result<ISCSIDevice> NewISCSIDevice(std::string_view address, std::string_view block_dev) {
  const auto parts = Split(address, ':');
  if (parts.size() != 4) return {{}, base::NewError("Bad format of device ID")};
  // Only the LUN is parsed; the other three parts are merely counted.
  auto [lun, err] = base::ParseUint(parts[3], 10, 64);
  if (err) return {{}, err};
  return {ISCSIDevice{std::string(address), std::string(block_dev), lun}, nullptr};
}

base::Result<DiscoveredTarget> NewDiscoveredTarget(std::string_view text) {
  const std::vector<std::string> f = base::Fields(text);
  if (f.size() != 2) return {{}, base::NewError("bad target format")};
  // The comma alone separates address and id, so the colons of a port or an IPv6 address do no
  // harm. "a" and "a,1,2" split into one and three parts and are refused.
  const auto portal = Split(f[0], ',');
  if (portal.size() != 2) return {{}, base::NewError("bad target format")};
  auto [id, err] = base::ParseInt(portal[1], 10, 32);
  if (err) return {{}, err};
  return {DiscoveredTarget{std::string(base::TrimSpace(portal[0])), static_cast<int32_t>(id),
                           std::string(base::TrimSpace(f[1]))},
          nullptr};
}

std::vector<Session> ParseSessions(std::string_view output) {
  std::vector<Session> sessions;
  for (std::string_view line : SplitLines(output)) {
    auto [s, err] = NewSession(line);
    if (!err) sessions.push_back(std::move(s));
  }
  return sessions;
}

base::Result<std::map<std::string, ISCSIDevice>> ParseScsiDevices(std::string_view output,
                                                                  std::string_view tag) {
  std::map<std::string, ISCSIDevice> devices;
  for (std::string_view line : SplitLines(output)) {
    // Ends the reading without an error: the disks gathered so far are returned and later lines
    // are not looked at.
    if (line.size() >= kMaxLine) break;
    const std::vector<std::string> f = base::Fields(line);
    // Comes before the type and tag filter, so a malformed line fails the listing even when it
    // belongs to some other device. A blank line has zero fields and fails too.
    if (f.size() != 4) return {{}, base::NewError("unexpected output from lsscsi")};
    if (f[1] != "disk" || f[2] != tag) continue;
    auto [dev, err] = NewISCSIDevice(base::Trim(f[0], "[]"), f[3]);
    if (err) return {{}, err};
    // The key is copied out first because the call below moves from dev. Should an address appear
    // twice, the later line wins.
    std::string id = dev.ID;
    devices.insert_or_assign(std::move(id), std::move(dev));
  }
  return {std::move(devices), nullptr};
}

// runner_ is bound through options_, since the parameter has been moved from by then; this needs
// options_ to stay declared before runner_. A runner passed in is held by reference and must
// outlive the Initiator.
Initiator::Initiator(Options options)
    : options_(std::move(options)),
      runner_(options_.runner != nullptr ? *options_.runner : base::SystemRunner()) {}

base::Error Initiator::ExecCli(const base::Context& ctx, std::vector<std::string> args) const {
  args.insert(args.begin(), options_.iscsiadm);
  // The arguments can hold the CHAP password, so they are masked before they reach the log.
  core::Log().Debugf("exec: %v", base::MaskSecrets(args));
  base::RunResult r = runner_.Run(ctx, args);
  if (r.err) {
    core::Log().Errorf("%s failed: %s %v", options_.iscsiadm, r.err_text, r.err);
    // Handed on unchanged, because Login reads the exit status out of it.
    return r.err;
  }
  return nullptr;
}

base::Result<DiscoveredTarget> Initiator::AddTarget(const base::Context& ctx, std::string_view wwn,
                                                    std::string_view portal,
                                                    int32_t portal_id) const {
  const std::string name(base::TrimSpace(wwn));
  const std::string p = base::Sprintf("%s,%d", portal, portal_id);
  if (auto err = ExecCli(ctx, {"-m", "node", "-o", "new", "-T", name, "-p", p})) return {{}, err};
  // Built from the request itself, not read back from iscsiadm. The name is the trimmed one, so
  // its tag matches later listings.
  return NewDiscoveredTarget(p + " " + name);
}

base::Error Initiator::DeleteTarget(const base::Context& ctx,
                                    const DiscoveredTarget& target) const {
  // Without -p the delete is not limited to one portal.
  return ExecCli(ctx,
                 {"-m", "node", "-o", "delete", "-T", std::string(base::TrimSpace(target.WWN))});
}

base::Error Initiator::SetChap(const base::Context& ctx, const DiscoveredTarget& target,
                               std::string_view user, std::string_view secret) const {
  // One setting a run: each run names one, so that a failure says which.
  const std::pair<const char*, std::string_view> settings[] = {
      {"node.session.auth.authmethod", "CHAP"},
      {"node.session.auth.username", user},
      {"node.session.auth.password", secret}};
  // Stops at the first failure, which leaves the settings before it written in the record.
  for (const auto& [name, value] : settings) {
    if (auto err = ExecCli(ctx, {"-m", "node", "-T", target.WWN, "-p", target.Portal, "-o",
                                 "update", "-n", name, "-v", std::string(value)})) {
      return err;
    }
  }
  return nullptr;
}

base::Result<Session> Initiator::Login(const base::Context& ctx,
                                       const DiscoveredTarget& target) const {
  if (auto err = ExecCli(ctx, {"-m", "node", "-T", target.WWN, "-p", target.Portal, "-l"})) {
    // The kernel keeps its sessions when the monitor restarts: one found below serves as well as
    // a new one, where refusing it would have the caller log in again for ever.
    if (base::ExitStatusOf(err) != kSessionExists) return {{}, err};
  }
  // ExecCli returns no output, so the kernel's session number has to come from the list.
  auto [sessions, err] = ListSessions();
  if (err) return {{}, err};
  const std::string tag = target.Tag();
  for (const Session& s : sessions) {
    // With several sessions under the same tag, the first one listed is returned.
    if (s.Target.Tag() == tag) return {s, nullptr};
  }
  return {{}, base::NewError("Can't find active session for target :" + tag)};
}

base::Result<std::vector<Session>> Initiator::ListSessions() const {
  // Bypasses ExecCli, which hands back only an error, as the output is what is wanted here.
  base::RunResult r = runner_.Run({options_.iscsiadm, "-m", "session"}, base::Stdout::kCapture);
  if (r.err) return {{}, r.err};
  return {ParseSessions(r.out), nullptr};
}

base::Error Initiator::Rescan(const base::Context& ctx, const Session& session) const {
  // -r picks the session by its number, so other sessions are not rescanned.
  return ExecCli(ctx, {"-m", "session", "-r", base::Sprintf("%d", session.ID), "-R"});
}

base::Error Initiator::Close(const base::Context& ctx, const Session& session) const {
  // Ends the session but keeps the node record, so a later Login needs no new AddTarget.
  return ExecCli(ctx, {"-m", "session", "-r", base::Sprintf("%d", session.ID), "-u"});
}

bool Initiator::IsActive(const Session& session) const {
  struct stat st;
  const std::string dir = options_.session_class + base::Sprintf("/session%d", session.ID);
  // A stat that fails for whatever reason counts as inactive. Session 3 is looked up as "session3"
  // below the class directory.
  return ::stat(dir.c_str(), &st) == 0;
}

base::Result<std::map<std::string, ISCSIDevice>> Initiator::ListDevices(
    std::string_view tag) const {
  base::RunResult r = runner_.Run({options_.lsscsi, "-t"}, base::Stdout::kCapture);
  if (r.err) return {{}, r.err};
  return ParseScsiDevices(r.out, tag);
}

}  // namespace iscsiadm
