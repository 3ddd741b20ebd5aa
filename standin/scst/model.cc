/*
 * Holds in memory a tree of directories, attributes, links and command files that answers as
 * SCST's sysfs does, with errnos as results. Resolve turns a path into a node and its canonical
 * path; a write then goes to RunCommand for a command file and to WriteAttr for an attribute. One
 * mutex, mu_, guards the tree, the log and the injected faults: public methods take it, helpers
 * such as ReadLocked, RunCommand and Erase expect it held. Erase notes what it removed, and the
 * public caller hands those paths to Notify after it has let go of the lock.
 */
#include "standin/scst/model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <utility>

#include "base/strconv.h"
#include "base/strings.h"

namespace standin::scst {

namespace {

// A Dir uses its kids, an Attr keeps its text in value, a Link keeps there a path from the tree's
// root, and a Mgmt file takes command lines.
enum class Kind { Dir, Attr, Mgmt, Link };

// Picks the command set a mgmt file understands in RunCommand. The commands act on the directory
// that holds the file, so one value serves each directory of that sort.
enum class Mgmt {
  None,
  Vdisk,          // handlers/vdisk_blockio/mgmt
  Disk,           // handlers/dev_disk/mgmt
  DeviceGroups,   // device_groups/mgmt
  GroupDevices,   // device_groups/V/devices/mgmt
  GroupTargets,   // device_groups/V/target_groups/mgmt
  Tpg,            // device_groups/V/target_groups/T/mgmt
  IscsiDriver,    // targets/iscsi/mgmt
  TargetLuns,     // targets/D/W/luns/mgmt
  IniGroups,      // targets/D/W/ini_groups/mgmt
  IniInitiators,  // .../ini_groups/I/initiators/mgmt
  IniLuns,        // .../ini_groups/I/luns/mgmt
};

constexpr int kMaxLun = 16383;
constexpr char kHistogram[] = "1:0 10:0 100:0 1000:0 10000:0\n0";
constexpr const char* kCounters[] = {"bidi_cmd_count",    "read_cmd_count",    "write_cmd_count",
                                     "none_cmd_count",    "unknown_cmd_count", "read_io_count_kb",
                                     "write_io_count_kb", "bidi_io_count_kb"};

// Empty elements are dropped, so "/a//b/" gives {a, b}, and "" or "/" gives no elements, which
// Resolve answers with the root.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& comps, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out;
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// A decimal number without sign, as the kernel's attributes take it.
bool ParseU64(std::string_view s, uint64_t* out) {
  // On failure *out keeps its value. WriteAttr relies on it: it sets a count to 0, ignores the
  // result, and so reads an empty attribute as 0.
  auto [v, err] = base::ParseUint(s, 10);
  if (err) return false;
  *out = v;
  return true;
}

// WriteAttr picks its rules by the attribute's name, wherever it lies, so "enabled" of a driver
// and of a target both take just "0" or "1".
bool IsBoolName(std::string_view n) {
  return n == "preferred" || n == "enabled" || n == "expl_alua" || n == "bind_alua_state" ||
         n == "cluster_mode" || n == "forwarding";
}

bool ValidDiskAddress(std::string_view s) {
  size_t fields = 0, start = 0;
  // Runs one step past the end so that the last field is closed like the others: "2:0:1:5" is
  // checked at three colons and once at the end, which makes the four fields.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ':') {
      uint64_t v;
      if (!ParseU64(s.substr(start, i - start), &v)) return false;
      ++fields;
      start = i + 1;
    }
  }
  return fields == 4;
}

}  // namespace

bool ValidState(std::string_view t) {
  return t == "active" || t == "nonoptimized" || t == "standby" || t == "unavailable" ||
         t == "offline" || t == "transitioning";
}

// One entry of the tree. A parent owns its kids, so erasing or replacing an entry frees everything
// below it, and a Node pointer is good only while mu_ stays held and the entry stays in place.
struct Model::Node {
  Kind kind = Kind::Dir;
  Mgmt mgmt = Mgmt::None;
  std::string value;
  bool keyed = false;   // written once: reads with the "[key]" line
  bool secret = false;  // root's only (mode 0600), as the kernel's IncomingUser attributes
  bool member = false;  // a port-group member directory
  bool sticky = false;  // a session that does not close
  std::string tag;      // a device's handler: "vdisk" or "disk"
  std::map<std::string, std::unique_ptr<Node>> kids;

  Node* Kid(const std::string& name) const {
    auto it = kids.find(name);
    return it == kids.end() ? nullptr : it->second.get();
  }
  // Keeps an entry that is there already, with its kids, whereas Attr, MgmtFile and Link put a new
  // node in place of an old one and so drop its value and flags. Commands that must not reuse a
  // name check Kid first.
  Node* Dir(const std::string& name) {
    auto& n = kids[name];
    if (!n) n = std::make_unique<Node>();
    return n.get();
  }
  Node* Attr(const std::string& name, std::string v) {
    auto& n = kids[name];
    n = std::make_unique<Node>();
    n->kind = Kind::Attr;
    n->value = std::move(v);
    return n.get();
  }
  Node* MgmtFile(Mgmt m) {
    auto& n = kids["mgmt"];
    n = std::make_unique<Node>();
    n->kind = Kind::Mgmt;
    n->mgmt = m;
    return n.get();
  }
  Node* Link(const std::string& name, std::string target) {
    auto& n = kids[name];
    n = std::make_unique<Node>();
    n->kind = Kind::Link;
    n->value = std::move(target);
    return n.get();
  }
};

namespace {

using Node = Model::Node;

struct Found {
  Node* node = nullptr;
  std::vector<std::string> at;  // canonical path
};

// Follows links (also the last element when asked); depth-bounded like the kernel's.
int Resolve(Node* root, const std::vector<std::string>& comps, bool follow_last, Found* out,
            int depth = 0) {
  // Links could point at each other; the bound ends that with ELOOP instead of endless recursion.
  if (depth > 8) return ELOOP;
  Node* n = root;
  std::vector<std::string> at;
  for (size_t i = 0; i < comps.size(); ++i) {
    if (n->kind != Kind::Dir) return ENOTDIR;
    Node* kid = n->Kid(comps[i]);
    if (kid == nullptr) return ENOENT;
    const bool last = i + 1 == comps.size();
    if (kid->kind == Kind::Link && (!last || follow_last)) {
      // A link's value counts from the root, not from the link's directory, so it is resolved from
      // there and the walk goes on at its target. The canonical path restarts too:
      // device_groups/g/devices/v1/usn comes out as devices/v1/usn.
      Found f;
      if (int e = Resolve(root, Split(kid->value), true, &f, depth + 1)) return e;
      n = f.node;
      at = std::move(f.at);
      continue;
    }
    n = kid;
    at.push_back(comps[i]);
  }
  out->node = n;
  out->at = std::move(at);
  return 0;
}

// The sessions directory gets no mgmt file: sessions come through AddSession, not through a
// command. Both "enabled" and the target id start at "0".
void NewTargetDir(Node* t) {
  t->Attr("enabled", "0");
  t->Attr("rel_tgt_id", "0");
  t->Attr("forwarding", "0");
  t->Dir("luns")->MgmtFile(Mgmt::TargetLuns);
  t->Dir("ini_groups")->MgmtFile(Mgmt::IniGroups);
  t->Dir("sessions");
}

// "name", "name1", "name2", ... the first free.
std::string FreeName(const Node* dir, const std::string& base) {
  if (dir->Kid(base) == nullptr) return base;
  for (int i = 1;; ++i) {
    std::string n = base + std::to_string(i);
    if (dir->Kid(n) == nullptr) return n;
  }
}

// The attribute file among `prefix`* whose first field is `first`.
std::string FindByFirstField(const Node* dir, const std::string& prefix, const std::string& first) {
  // Numbered names are matched by their prefix, so "IncomingUser" finds IncomingUser1 as well. The
  // name is returned as a copy, which stays good when the caller erases the entry.
  for (const auto& [name, n] : dir->kids) {
    if (n->kind != Kind::Attr || name.rfind(prefix, 0) != 0) continue;
    auto f = base::Fields(n->value);
    if (!f.empty() && f[0] == first) return name;
  }
  return "";
}

void Fill(const Node* n, base::FileStat* st) {
  switch (n->kind) {
    case Kind::Dir:
      st->type = base::FileType::Directory;
      st->mode = 0755;
      break;
    case Kind::Link:
      st->type = base::FileType::Symlink;
      st->mode = 0777;
      break;
    default:
      st->type = base::FileType::Regular;
      st->mode = n->secret ? 0600 : 0644;
  }
  // The size is a fixed 4096, not the length of the text, which is first made by Render on a read.
  // Readers must read to the end and not trust the size.
  st->size = 4096;
}

// Compares the end of the path, so the group may lie at any depth: "/a/orvane-target" passes,
// "/orvane-target/a" does not.
bool EndsWithGroup(std::string_view cgroup) {
  constexpr std::string_view kGroup = "/orvane-target";
  return cgroup.size() >= kGroup.size() && cgroup.substr(cgroup.size() - kGroup.size()) == kGroup;
}

}  // namespace

Model::Model(Options options)
    : options_(options), clock_(options.clock != nullptr ? options.clock : &base::SystemClock()) {
  base::MutexLock lock(mu_);
  knobs_.eagain_mgmt = options.eagain_mgmt;
  Boot();
}

Model::~Model() {
  std::vector<std::unique_ptr<base::Timer>> timers;
  {
    base::MutexLock lock(mu_);
    timers.swap(closing_);
  }
  timers.clear();  // stops them, outside the lock their callbacks take
}

// Builds the tree as after a boot, for the constructor and Reset. The log, the knobs, the injected
// failures and the count of watchdog resets are not touched here, so they outlast a Reset.
void Model::Boot() {
  root_ = std::make_unique<Node>();
  Node* r = root_.get();
  if (!options_.no_pr) {
    r->Attr("node_id", "0");
    r->Attr("watchdog", "ttl 0");
  }
  r->Attr("last_sysfs_mgmt_res", "0");
  Node* handlers = r->Dir("handlers");
  handlers->Dir("vdisk_blockio")->MgmtFile(Mgmt::Vdisk);
  handlers->Dir("dev_disk")->MgmtFile(Mgmt::Disk);
  r->Dir("devices");
  r->Dir("device_groups")->MgmtFile(Mgmt::DeviceGroups);
  Node* iscsi = r->Dir("targets")->Dir("iscsi");
  iscsi->MgmtFile(Mgmt::IscsiDriver);
  iscsi->Attr("enabled", "0");
  if (options_.fc) r->Dir("targets")->Dir("qla2x00t");
  // An outcome still waiting to be read belongs to a command of the old tree, so it goes with it,
  // as do the blkio bindings and the watchdog's time.
  outcome_pending_ = false;
  blkio_.clear();
  watchdog_ttl_ = 0;
}

void Model::AddLog(const std::string& path, std::string text, int err, bool eagain) {
  log_.push_back(LogEntry{++seq_, clock_->Now(), path, std::move(text), err, eagain});
}

// Records just the top of what goes; whoever gets the path must take it to cover everything below.
// The name is used after the erase, so it must not be a reference to the key inside dir->kids.
bool Model::Erase(Node* dir, const std::string& dir_path, const std::string& name) {
  if (dir->kids.erase(name) == 0) return false;
  removed_.push_back(Child(dir_path, name));
  return true;
}

// Empties the list while the caller still holds the lock, so each removal is handed out once, by
// the call that made it.
std::vector<std::string> Model::TakeRemoved() {
  std::vector<std::string> out;
  out.swap(removed_);
  return out;
}

// Must run without mu_: the callback may have to wait for another call on the model, and that call
// could not finish while the lock is held.
void Model::Notify(const std::vector<std::string>& removed) {
  if (!removed.empty() && on_removed_) on_removed_(removed);
}

int Model::Read(const std::string& path, std::string* text) {
  base::MutexLock lock(mu_);
  return ReadLocked(path, text);
}

// The result of a command answered with EAGAIN is fetched here, from last_sysfs_mgmt_res. With
// pending_reads at 1 the first read gives EAGAIN and the second the command's errno, or "0" if it
// went well.
int Model::ReadLocked(const std::string& path, std::string* text) {
  Found f;
  if (int e = Resolve(root_.get(), Split(path), true, &f)) return e;
  if (f.node->kind == Kind::Dir) return EISDIR;
  if (f.at.size() == 1 && f.at[0] == "last_sysfs_mgmt_res") {
    if (outcome_pending_) {
      if (outcome_reads_left_ > 0) {
        --outcome_reads_left_;
        return EAGAIN;
      }
      // Cleared before the error is returned, so an outcome is told once and the next read gives
      // "0" again.
      outcome_pending_ = false;
      if (outcome_err_ != 0) return outcome_err_;
    }
    *text = "0\n";
    return 0;
  }
  *text = Render(f.at, f.node);
  return 0;
}

// Makes the text of a file from its node and its canonical path; the last element of the path
// decides the special cases. A file written through WriteAttr is keyed and ends with the "[key]"
// line.
std::string Model::Render(const std::vector<std::string>& at, const Node* n) const {
  if (n->kind == Kind::Mgmt) return "Usage: echo \"command [arguments]\" >mgmt\n";
  const std::string& name = at.back();
  std::string v = n->value;
  if (name == "block") v += " 0";
  if (name == "rel_tgt_id" && at.size() >= 2 && !n->keyed) {
    // A port-group member shows the local target's own id until one is written.
    Found parent;
    std::vector<std::string> up(at.begin(), at.end() - 1);
    if (Resolve(root_.get(), up, true, &parent) == 0 && parent.node->member) {
      v = "0";
      // The member directory bears the target's name, so that name is looked up under every
      // driver. When no local target has it, the id stays "0".
      if (Node* targets = root_->Kid("targets")) {
        for (const auto& [driver, d] : targets->kids) {
          if (Node* t = d->Kid(up.back()); t != nullptr && t->kind == Kind::Dir) {
            if (Node* id = t->Kid("rel_tgt_id")) v = id->value;
          }
        }
      }
    }
  }
  v += '\n';
  if (n->keyed) v += "[key]\n";
  return v;
}

// The lock covers the change and the collecting of removed names; Notify comes after it, but
// before the return, so the callback has run by the time the writer gets its answer.
int Model::Write(const std::string& path, std::string_view text, int64_t offset,
                 const Writer& writer) {
  std::vector<std::string> removed;
  int err = EINVAL;
  {
    base::MutexLock lock(mu_);
    // Text that does not start at offset 0 would be the tail of a split write. It is refused and
    // logged, and nothing of it is carried out.
    if (offset != 0) {
      AddLog(path, std::string(text), EINVAL, false);
      return EINVAL;
    }
    err = WriteLocked(path, text, writer);
    removed = TakeRemoved();
  }
  Notify(removed);
  return err;
}

// Order matters: an injected failure comes first and leaves the tree as it was, then a command
// runs, then an injected EAGAIN stops an attribute write, and last the attribute is written. A
// path that does not resolve returns its errno without a log entry.
int Model::WriteLocked(const std::string& path, std::string_view text, const Writer& writer) {
  Found f;
  if (int e = Resolve(root_.get(), Split(path), true, &f)) return e;
  Node* n = f.node;
  if (n->kind == Kind::Dir) return EISDIR;
  const std::string canon = Join(f.at, f.at.size());
  std::string value(text);
  // Takes off one newline, the one echo adds; a second one stays in the value.
  if (!value.empty() && value.back() == '\n') value.pop_back();

  // What the log shows: a CHAP secret never.
  std::string shown = value;
  if (n->kind == Kind::Mgmt) {
    auto fl = base::Fields(value);
    if (fl.size() >= 4 && fl[0] == "add_target_attribute" && fl[2] == "IncomingUser") {
      shown = fl[0] + " " + fl[1] + " " + fl[2] + " " + fl[3] + " *";
    }
  }
  // A watchdog reset that succeeds is counted by WriteAttr and left out of the log. One that meets
  // an injected failure or EAGAIN is logged like other writes.
  const bool watchdog_reset = canon == "watchdog" && value == "reset";

  // The first match in the order of the Fail calls wins. It may name the canonical path, the path
  // as written, or the start of a command: "del_target" hits a del_target of any target.
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    const bool hit = it->match == canon || it->match == path ||
                     (n->kind == Kind::Mgmt && value.rfind(it->match, 0) == 0);
    if (!hit) continue;
    // Copied first, because the erase on the next line ends the life of *it. A count of 2 fails
    // two writes and is then dropped, while a count of 0 or less is never used up.
    const int err = it->err;
    if (it->count > 0 && --it->count == 0) failures_.erase(it);
    AddLog(canon, shown, err, false);
    return err;
  }

  if (n->kind == Kind::Mgmt) {
    // Out of each four mgmt writes the first eagain_mgmt are answered with EAGAIN. With 1 these
    // are writes 0, 4, 8 and so on; with 4 it is every write.
    const bool eagain = static_cast<int>(mgmt_writes_++ % 4) < knobs_.eagain_mgmt;
    // The command runs at once even when EAGAIN is answered; just its result is held back for
    // last_sysfs_mgmt_res. The log gets the real result together with the eagain mark.
    const int err = RunCommand(f.at, n, value);
    AddLog(canon, shown, err, eagain);
    if (eagain) {
      outcome_pending_ = true;
      outcome_reads_left_ = knobs_.pending_reads;
      outcome_err_ = err;
      return EAGAIN;
    }
    return err;
  }
  // Unlike a command, an attribute write answered with EAGAIN is not carried out, so the writer
  // has to write it again.
  if (auto it = eagain_attr_.find(canon); it != eagain_attr_.end()) {
    if (--it->second <= 0) eagain_attr_.erase(it);
    AddLog(canon, shown, EAGAIN, true);
    return EAGAIN;
  }
  const int err = WriteAttr(f.at, n, value, writer);
  if (!(watchdog_reset && err == 0)) AddLog(canon, shown, err, false);
  return err;
}

// Two enabled targets may not share an id, also across drivers; a disabled one with the same id
// does not count. The kind check passes over the driver's own files, such as mgmt and enabled.
bool Model::RtpiTakenByOtherEnabled(const Node* target, const std::string& rtpi) const {
  const Node* targets = root_->Kid("targets");
  if (targets == nullptr) return false;
  for (const auto& [driver, d] : targets->kids) {
    for (const auto& [name, t] : d->kids) {
      if (t.get() == target || t->kind != Kind::Dir) continue;
      const Node* en = t->Kid("enabled");
      const Node* id = t->Kid("rel_tgt_id");
      if (en != nullptr && id != nullptr && en->value == "1" && id->value == rtpi) return true;
    }
  }
  return false;
}

// Checks the value by the attribute's name and stores it at the end, with keyed set. Branches that
// return 0 earlier do their work without storing the written text, so such a write does not make
// the file keyed.
int Model::WriteAttr(const std::vector<std::string>& at, Node* n, std::string value,
                     const Writer& writer) {
  const std::string& name = at.back();
  // targets/<driver>/<target>/<attr>
  const bool target_attr = at.size() == 4 && at[0] == "targets";
  Node* target = nullptr;
  if (target_attr) {
    Found t;
    if (Resolve(root_.get(), {at[0], at[1], at[2]}, true, &t) == 0) target = t.node;
  }
  uint64_t num = 0;
  if (name == "last_sysfs_mgmt_res") return EPERM;
  if (name == "state") {
    if (!ValidState(value)) return EINVAL;
  } else if (name == "group_id" || name == "rel_tgt_id") {
    // The "0" a new target or group starts with is out of this range, so it can be read but not
    // written back.
    if (!ParseU64(value, &num) || num < 1 || num > 65535) return EINVAL;
    if (name == "rel_tgt_id" && target != nullptr) {
      const Node* en = target->Kid("enabled");
      if (en != nullptr && en->value == "1" && RtpiTakenByOtherEnabled(target, value)) {
        return EBADSLT;
      }
    }
  } else if (IsBoolName(name)) {
    if (value != "0" && value != "1") return EINVAL;
    // Checked just on the change from "0" to "1". New targets share the id "0": the first can be
    // enabled as it is, but the second then gets EBADSLT until it is given an id of its own.
    if (name == "enabled" && target != nullptr && value == "1" && n->value != "1") {
      const Node* id = target->Kid("rel_tgt_id");
      if (id != nullptr && RtpiTakenByOtherEnabled(target, id->value)) return EBADSLT;
    }
  } else if (name == "block") {
    // The file is a counter: "1" adds a block and "0" takes one away, which is refused when none
    // is left. After "1", "1", "0" the value is "1", and Render shows it as "1 0".
    uint64_t count = 0;
    (void)ParseU64(n->value, &count);
    if (value == "1") {
      ++count;
    } else if (value == "0") {
      if (count == 0) return EINVAL;
      --count;
    } else {
      return EINVAL;
    }
    value = std::to_string(count);
  } else if (name == "watchdog" && at.size() == 1) {
    if (value == "reset") {
      ++watchdog_resets_;
      last_reset_ = clock_->Now();
      return 0;
    }
    auto f = base::Fields(value);
    if (f.size() != 2 || f[0] != "ttl" || !ParseU64(f[1], &num)) return EINVAL;
    watchdog_ttl_ = static_cast<int64_t>(num);
  } else if (name == "node_id" && at.size() == 1) {
    if (!ParseU64(value, &num)) return EINVAL;
  } else if (name == "pr_invalidate" || name == "resync_size") {
    uint64_t count = 0;
    (void)ParseU64(n->value, &count);
    // Whatever is written counts as one more request, so a reader can tell how many there were. An
    // empty value counts from 0.
    n->value = std::to_string(count + 1);
    return 0;
  } else if (name == "force_close") {
    if (value != "1") return EINVAL;
    // The close may free the session's directory and with it n, the very file being written, so
    // nothing may touch n afterwards.
    CloseSession(std::vector<std::string>(at.begin(), at.end() - 1));
    return 0;
  } else if (name == "blkio_cgroup") {
    if (knobs_.require_blkio_writer && !EndsWithGroup(writer.blkio_cgroup)) return EPERM;
    // Bound under the device's name, the element before the last: devices/v1/blkio_cgroup is kept
    // as "v1". A later write replaces the binding.
    blkio_[at.size() >= 2 ? at[at.size() - 2] : name] =
        BlkioBinding{writer.tid, writer.blkio_cgroup};
  }
  n->value = std::move(value);
  n->keyed = true;
  return 0;
}

// Looks the parent up again by path, because a delayed close can come when the target is already
// gone; then nothing is erased and no removal is noted.
void Model::RemoveSession(const std::vector<std::string>& session) {
  Found parent;
  std::vector<std::string> up(session.begin(), session.end() - 1);
  if (session.size() >= 2 && Resolve(root_.get(), up, true, &parent) == 0) {
    Erase(parent.node, Join(parent.at, parent.at.size()), session.back());
  }
}

// A sticky session ignores the close, yet the write to force_close still returns 0, so the writer
// sees the failure just by the session staying.
void Model::CloseSession(const std::vector<std::string>& session) {
  Found f;
  if (Resolve(root_.get(), session, true, &f) != 0 || f.node->sticky) return;
  if (knobs_.close_delay_ms <= 0) {
    RemoveSession(f.at);
    return;
  }
  // The callback keeps the path and not the Node, which may be freed before the delay is over. It
  // also keeps this, so the timer is owned by closing_, which the destructor empties. It runs
  // outside a request and therefore takes the lock and notifies by itself.
  closing_.push_back(
      clock_->AfterFunc(std::chrono::milliseconds(knobs_.close_delay_ms), [this, path = f.at] {
        std::vector<std::string> removed;
        {
          base::MutexLock lock(mu_);
          RemoveSession(path);
          removed = TakeRemoved();
        }
        Notify(removed);
      }));
}

// Looks for LUN links, named "device", anywhere below targets, those of initiator groups included.
// Links are compared and not followed, so the walk cannot leave targets or run in circles.
bool Model::DeviceInUse(std::string_view name) const {
  const std::string link = "devices/" + std::string(name);
  std::function<bool(const Node*)> walk = [&](const Node* n) {
    for (const auto& [k, kid] : n->kids) {
      if (kid->kind == Kind::Link && k == "device" && kid->value == link) return true;
      if (kid->kind == Kind::Dir && walk(kid.get())) return true;
    }
    return false;
  };
  const Node* targets = root_->Kid("targets");
  return targets != nullptr && walk(targets);
}

bool Model::DeviceInGroup(std::string_view name) const {
  const Node* groups = root_->Kid("device_groups");
  for (const auto& [g, group] : groups->kids) {
    if (group->kind != Kind::Dir) continue;
    const Node* devs = group->Kid("devices");
    if (devs != nullptr && devs->Kid(std::string(name)) != nullptr) return true;
  }
  return false;
}

// Runs one command line in the directory of its mgmt file and returns 0 or an errno. A known verb
// with the wrong number of words ends in EINVAL like an unknown one. Commands check first and
// change after, so a refused one leaves the tree alone.
int Model::RunCommand(const std::vector<std::string>& at, Node* mgmt, std::string_view line) {
  const auto f = base::Fields(line);
  if (f.empty()) return EINVAL;
  Found dir_found;
  std::vector<std::string> up(at.begin(), at.end() - 1);
  if (int e = Resolve(root_.get(), up, true, &dir_found)) return e;
  Node* dir = dir_found.node;
  const std::string dir_path = Join(dir_found.at, dir_found.at.size());
  Node* devices = root_->Kid("devices");
  const std::string& verb = f[0];

  // add N / del N of a LUN directory: the target's or an initiator group's.
  auto lun_add = [&](const std::string& dev, const std::string& num, bool replace) {
    // The LUN number becomes the directory's name as written. For replace_no_ua an existing LUN
    // keeps its directory and gets a new device link; a missing one is made.
    uint64_t n;
    if (!ParseU64(num, &n) || n > kMaxLun) return EINVAL;
    if (devices->Kid(dev) == nullptr) return ENOENT;
    if (!replace && dir->Kid(num) != nullptr) return EEXIST;
    dir->Dir(num)->Link("device", "devices/" + dev);
    return 0;
  };
  auto del_entry = [&](const std::string& name) {
    mu_.AssertHeld();  // runs within RunCommand
    return Erase(dir, dir_path, name) ? 0 : ENOENT;
  };

  switch (mgmt->mgmt) {
    case Mgmt::Vdisk:
      if (verb == "add_device" && f.size() == 3) {
        const std::string& v = f[1];
        if (devices->Kid(v) != nullptr) return EEXIST;
        std::string filename, cache;
        size_t i = 0;
        const std::string& params = f[2];
        // Parameters are parted by ";" and empty pieces are skipped, so "filename=/dev/null;" is
        // accepted. Blanks are not possible here, as they would make more than three fields.
        while (i <= params.size()) {
          size_t j = params.find(';', i);
          if (j == std::string::npos) j = params.size();
          const std::string kv = params.substr(i, j - i);
          i = j + 1;
          if (kv.empty()) continue;
          const size_t eq = kv.find('=');
          if (eq == std::string::npos) return EINVAL;
          const std::string key = kv.substr(0, eq), val = kv.substr(eq + 1);
          uint64_t num;
          if (key == "filename") {
            filename = val;
          } else if (key == "blk_cache_size" && ParseU64(val, &num)) {
            cache = val;
          } else {
            return EINVAL;
          }
        }
        // The backing file is looked up on the real file system of the running program, not in the
        // tree, and so has to exist.
        struct stat st;
        if (filename.empty() || filename[0] != '/' || ::stat(filename.c_str(), &st) != 0) {
          return ENOENT;
        }
        Node* d = devices->Dir(v);
        d->tag = "vdisk";
        Node* fn = d->Attr("filename", filename);
        fn->keyed = true;
        for (const char* a :
             {"usn", "prod_id", "t10_vend_id", "naa_id", "resync_size", "blkio_cgroup"}) {
          d->Attr(a, "");
        }
        d->Attr("bind_alua_state", "1");
        d->Attr("expl_alua", "0");
        d->Attr("block", "0");
        if (!options_.no_pr) {
          d->Attr("pr_user_helper", "");
          d->Attr("cluster_mode", "0");
          d->Attr("pr_invalidate", "0");
        }
        return 0;
      }
      if (verb == "del_device" && f.size() == 2) {
        Node* d = devices->Kid(f[1]);
        // The tag keeps the handlers apart: a device made through dev_disk is ENOENT here, and the
        // other way round.
        if (d == nullptr || d->tag != "vdisk") return ENOENT;
        // A LUN on the device blocks the delete, but membership in a device group does not: its
        // links there are taken out below, or they would point at nothing.
        if (DeviceInUse(f[1])) return EBUSY;
        Erase(devices, "devices", f[1]);
        for (auto& [g, group] : root_->Kid("device_groups")->kids) {
          if (Node* devs = group->Kid("devices")) {
            Erase(devs, "device_groups/" + g + "/devices", f[1]);
          }
        }
        blkio_.erase(f[1]);
        return 0;
      }
      return EINVAL;
    case Mgmt::Disk:
      if ((verb == "add_device" || verb == "del_device") && f.size() == 2) {
        if (!ValidDiskAddress(f[1])) return EINVAL;
        Node* d = devices->Kid(f[1]);
        if (verb == "add_device") {
          if (d != nullptr) return EEXIST;
          devices->Dir(f[1])->tag = "disk";
          return 0;
        }
        if (d == nullptr || d->tag != "disk") return ENOENT;
        if (DeviceInUse(f[1])) return EBUSY;
        Erase(devices, "devices", f[1]);
        return 0;
      }
      return EINVAL;
    case Mgmt::DeviceGroups:
      if (verb == "create" && f.size() == 2) {
        if (dir->Kid(f[1]) != nullptr) return EEXIST;
        Node* g = dir->Dir(f[1]);
        Node* devs = g->Dir("devices");
        devs->MgmtFile(Mgmt::GroupDevices);
        devs->Attr("user_helper", "");
        g->Dir("target_groups")->MgmtFile(Mgmt::GroupTargets);
        return 0;
      }
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::GroupDevices:
      if (verb == "add" && f.size() == 2) {
        if (devices->Kid(f[1]) == nullptr) return ENOENT;
        // A device may be in one group at a time, so a member of another group is refused with
        // EEXIST too.
        if (DeviceInGroup(f[1])) return EEXIST;
        dir->Link(f[1], "devices/" + f[1]);
        return 0;
      }
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::GroupTargets:
      if (verb == "create" && f.size() == 2) {
        if (dir->Kid(f[1]) != nullptr) return EEXIST;
        Node* t = dir->Dir(f[1]);
        t->MgmtFile(Mgmt::Tpg);
        t->Attr("group_id", "0");
        t->Attr("preferred", "0");
        t->Attr("state", "active");
        return 0;
      }
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::Tpg:
      if (verb == "add" && f.size() == 2) {
        // Members share the directory with group_id, preferred, state and mgmt, so those names
        // count as taken. The target need not exist locally.
        if (dir->Kid(f[1]) != nullptr) return EEXIST;
        Node* m = dir->Dir(f[1]);
        m->member = true;
        m->Attr("rel_tgt_id", "0");
        return 0;
      }
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::IscsiDriver: {
      if (verb == "add_target" && f.size() == 2) {
        if (dir->Kid(f[1]) != nullptr) return EEXIST;
        NewTargetDir(dir->Dir(f[1]));
        return 0;
      }
      if (verb == "del_target" && f.size() == 2) {
        Node* t = dir->Kid(f[1]);
        // The driver's own files lie beside the targets; the kind check keeps del_target from
        // taking "enabled" for one. LUNs and sessions do not hold a target back, they go with it.
        if (t == nullptr || t->kind != Kind::Dir) return ENOENT;
        Erase(dir, dir_path, f[1]);
        return 0;
      }
      const bool add = verb == "add_target_attribute";
      if ((add || verb == "del_target_attribute") && f.size() >= 4) {
        Node* t = dir->Kid(f[1]);
        if (t == nullptr || t->kind != Kind::Dir) return ENOENT;
        const std::string& attr = f[2];
        if (attr == "IncomingUser") {
          const std::string existing = FindByFirstField(t, "IncomingUser", f[3]);
          if (!add) {
            if (f.size() != 4) return EINVAL;
            if (existing.empty()) return ENOENT;
            Erase(t, Child(dir_path, f[1]), existing);
            return 0;
          }
          // The secret is the rest of the line after the user name.
          size_t pos = 0;
          // Steps over four words: the verb, the target, the attribute name and the user. For "...
          // IncomingUser joe a b" the rest is "a b", so a secret may contain blanks. Without a
          // fifth word pos is npos and the secret stays empty, which is EINVAL.
          for (int k = 0; k < 4; ++k) {
            pos = line.find_first_not_of(" \t", pos);
            pos = line.find_first_of(" \t", pos);
          }
          std::string secret;
          if (pos != std::string_view::npos) {
            const size_t b = line.find_first_not_of(" \t", pos);
            if (b != std::string_view::npos) secret = std::string(line.substr(b));
          }
          if (secret.empty()) return EINVAL;
          if (!existing.empty()) return EEXIST;
          Node* user = t->Attr(FreeName(t, "IncomingUser"), f[3] + " " + secret);
          user->keyed = true;
          user->secret = true;
          return 0;
        }
        if (attr == "allowed_portal" && f.size() == 4) {
          const std::string existing = FindByFirstField(t, "allowed_portal", f[3]);
          if (!add) {
            if (existing.empty()) return ENOENT;
            Erase(t, Child(dir_path, f[1]), existing);
            return 0;
          }
          if (!existing.empty()) return EEXIST;
          t->Attr(FreeName(t, "allowed_portal"), f[3])->keyed = true;
          return 0;
        }
      }
      return EINVAL;
    }
    case Mgmt::TargetLuns:
      if (verb == "add" && f.size() == 3) return lun_add(f[1], f[2], false);
      if (verb == "replace_no_ua" && f.size() == 3) return lun_add(f[1], f[2], true);
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::IniLuns:
      if (verb == "add" && f.size() == 3) return lun_add(f[1], f[2], false);
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::IniGroups:
      if (verb == "create" && f.size() == 2) {
        if (dir->Kid(f[1]) != nullptr) return EEXIST;
        Node* g = dir->Dir(f[1]);
        g->Dir("initiators")->MgmtFile(Mgmt::IniInitiators);
        g->Dir("luns")->MgmtFile(Mgmt::IniLuns);
        return 0;
      }
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::IniInitiators:
      if (verb == "add" && f.size() == 2) {
        if (dir->Kid(f[1]) != nullptr) return EEXIST;
        dir->Attr(f[1], "");
        return 0;
      }
      if (verb == "del" && f.size() == 2) return del_entry(f[1]);
      return EINVAL;
    case Mgmt::None:
      break;
  }
  return EINVAL;
}

int Model::Stat(const std::string& path, base::FileStat* st) {
  base::MutexLock lock(mu_);
  Found f;
  if (int e = Resolve(root_.get(), Split(path), true, &f)) return e;
  Fill(f.node, st);
  return 0;
}

// Does not follow a link in the last place, so a link is described as itself; links earlier in the
// path are followed.
int Model::Lstat(const std::string& path, base::FileStat* st) {
  base::MutexLock lock(mu_);
  Found f;
  if (int e = Resolve(root_.get(), Split(path), false, &f)) return e;
  Fill(f.node, st);
  return 0;
}

int Model::ReadDir(const std::string& path, std::vector<base::DirEntry>* entries) {
  base::MutexLock lock(mu_);
  Found f;
  if (int e = Resolve(root_.get(), Split(path), true, &f)) return e;
  if (f.node->kind != Kind::Dir) return ENOTDIR;
  entries->clear();
  // Links are listed as links, since the kids are not resolved. The map gives the names in sorted
  // order, and "." and ".." are not among them.
  for (const auto& [name, kid] : f.node->kids) {
    base::FileStat st;
    Fill(kid.get(), &st);
    entries->push_back(base::DirEntry{name, st.type});
  }
  return 0;
}

// Gives the target as a path from the tree's root without a leading slash; the caller has to turn
// it into one that fits the place of the link.
int Model::ReadLink(const std::string& path, std::string* target) {
  base::MutexLock lock(mu_);
  Found f;
  if (int e = Resolve(root_.get(), Split(path), false, &f)) return e;
  if (f.node->kind != Kind::Link) return EINVAL;
  *target = f.node->value;
  return 0;
}

Knobs Model::GetKnobs() const {
  base::MutexLock lock(mu_);
  return knobs_;
}

void Model::SetKnobs(const Knobs& knobs) {
  base::MutexLock lock(mu_);
  knobs_ = knobs;
  // The cycle is four writes long, so 4 already means every write. Its position is not reset, so a
  // new value takes effect in the middle of a cycle.
  knobs_.eagain_mgmt = std::clamp(knobs_.eagain_mgmt, 0, 4);
}

void Model::Fail(std::string match, int err, int count) {
  base::MutexLock lock(mu_);
  failures_.push_back(Failure{std::move(match), err, count});
}

// Write looks the path up in canonical form, so one that leads through a link would not be found.
// A new count replaces the old one.
void Model::EagainAttr(std::string path, int count) {
  base::MutexLock lock(mu_);
  eagain_attr_[std::move(path)] = count;
}

bool Model::AddFCTarget(std::string_view wwn) {
  base::MutexLock lock(mu_);
  // The qla2x00t directory is there just when the options ask for FC, so without it the answer is
  // false, as for a name already taken.
  Node* fc = root_->Kid("targets")->Kid("qla2x00t");
  if (fc == nullptr || fc->Kid(std::string(wwn)) != nullptr) return false;
  NewTargetDir(fc->Dir(std::string(wwn)));
  return true;
}

// Adding a session that exists keeps its counters and force_close, but the LUNs named get fresh
// files and any new address is added. The result is false when the target has no sessions
// directory.
bool Model::AddSession(const SessionSpec& spec) {
  base::MutexLock lock(mu_);
  Found t;
  if (Resolve(root_.get(), {"targets", spec.driver, spec.target}, true, &t) != 0) return false;
  Node* sessions = t.node->Kid("sessions");
  if (sessions == nullptr) return false;
  const bool fresh = sessions->Kid(spec.initiator) == nullptr;
  Node* s = sessions->Dir(spec.initiator);
  s->sticky = spec.sticky;
  if (fresh) {
    for (const char* c : kCounters) s->Attr(c, "0");
    s->Attr("force_close", "");
  }
  for (int lun : spec.luns) {
    Node* l = s->Dir("lun" + std::to_string(lun));
    l->Attr("active_commands", "0");
    for (const char* h : {"hist_none", "hist_unknown", "hist_read", "hist_write"}) {
      l->Attr(h, kHistogram);
    }
  }
  if (!spec.ip.empty()) {
    std::string name = spec.ip;
    // A further connection from the same address gets a name of its own: ip, then ip_1, then ip_2.
    // The file inside keeps the plain address.
    for (int i = 1; s->Kid(name) != nullptr; ++i) name = spec.ip + "_" + std::to_string(i);
    s->Dir(name)->Attr("ip", spec.ip);
  }
  return true;
}

// Removes the session at once, without regard to sticky or the close delay, which apply to
// force_close.
bool Model::DelSession(std::string_view driver, std::string_view target,
                       std::string_view initiator) {
  std::vector<std::string> removed;
  bool erased = false;
  {
    base::MutexLock lock(mu_);
    Found s;
    if (Resolve(root_.get(), {"targets", std::string(driver), std::string(target), "sessions"},
                true, &s) != 0) {
      return false;
    }
    erased = Erase(s.node, Join(s.at, s.at.size()), std::string(initiator));
    removed = TakeRemoved();
  }
  Notify(removed);
  return erased;
}

// Sets the text without the checks of WriteAttr and without a log entry. The keyed flag stays as
// it was, so a file not written before still reads without the "[key]" line.
int Model::SetStats(const std::string& path, std::string_view text) {
  base::MutexLock lock(mu_);
  Found f;
  if (int e = Resolve(root_.get(), Split(path), true, &f)) return e;
  if (f.node->kind != Kind::Attr) return EISDIR;
  f.node->value = std::string(text);
  return 0;
}

TargetInfo Model::GetTargetInfo(std::string_view target) const {
  base::MutexLock lock(mu_);
  TargetInfo info;
  const Node* targets = root_->Kid("targets");
  if (const Node* iscsi = targets->Kid("iscsi")) {
    if (const Node* en = iscsi->Kid("enabled")) info.service_on = en->value == "1";
  }
  for (const auto& [driver, d] : targets->kids) {
    const Node* t = d->Kid(std::string(target));
    if (t == nullptr || t->kind != Kind::Dir) continue;
    info.exists = true;
    if (const Node* en = t->Kid("enabled")) info.enabled = en->value == "1";
    if (const Node* luns = t->Kid("luns")) {
      for (const auto& [name, l] : luns->kids) {
        uint64_t n;
        if (l->kind == Kind::Dir && ParseU64(name, &n)) info.luns.push_back(static_cast<int>(n));
      }
      // The map orders names as text, so LUNs 0, 2 and 10 come as 0, 10, 2; the sort puts them in
      // the order of their numbers.
      std::sort(info.luns.begin(), info.luns.end());
    }
  }
  return info;
}

// Checks in this order: target there, target enabled, service on, credentials. Each step takes the
// lock for itself, as GetTargetInfo and AddSession lock mu_ too, so the target can vanish in
// between and is looked up again.
LoginResult Model::Login(const LoginSpec& login, std::vector<int>* luns) {
  const TargetInfo info = GetTargetInfo(login.target);
  if (!info.exists) return LoginResult::kNoTarget;
  if (!info.enabled) return LoginResult::kDisabled;
  if (!info.service_on) return LoginResult::kServiceOff;
  {
    base::MutexLock lock(mu_);
    const Node* iscsi = root_->Kid("targets")->Kid("iscsi");
    const Node* t = iscsi != nullptr ? iscsi->Kid(login.target) : nullptr;
    if (t == nullptr) return LoginResult::kNoTarget;
    // A target without an IncomingUser lets everyone in. With one or more, a single entry has to
    // match in both user and secret, and an empty user matches none.
    bool any = false, match = false;
    for (const auto& [name, n] : t->kids) {
      if (n->kind != Kind::Attr || name.rfind("IncomingUser", 0) != 0) continue;
      any = true;
      // "user secret": the secret is the rest after the first blank.
      const size_t sp = n->value.find(' ');
      match = match ||
              (!login.user.empty() && sp != std::string::npos &&
               n->value.substr(0, sp) == login.user && n->value.substr(sp + 1) == login.secret);
    }
    if (any && !match) return LoginResult::kAuthFailed;
  }
  if (!AddSession({.target = login.target,
                   .initiator = login.initiator,
                   .ip = login.ip,
                   .luns = info.luns})) {
    return LoginResult::kNoTarget;
  }
  *luns = info.luns;
  return LoginResult::kOk;
}

// Acts as a loss of power: the tree goes and a fresh one is booted. The timers of pending closes
// are taken over under the lock and destroyed at the end of the function, after it is released,
// because their callbacks need it.
void Model::Reset() {
  std::vector<std::unique_ptr<base::Timer>> timers;
  std::vector<std::string> removed;
  {
    base::MutexLock lock(mu_);
    timers.swap(closing_);
    // Every entry goes; those that boot makes again are new ones.
    for (const auto& [name, kid] : root_->kids) removed.push_back(name);
    Boot();
  }
  Notify(removed);
}

std::vector<LogEntry> Model::Log() const {
  base::MutexLock lock(mu_);
  return log_;
}

// The sequence number goes on counting, so entries logged later still have higher numbers than
// those cleared.
void Model::ClearLog() {
  base::MutexLock lock(mu_);
  log_.clear();
}

int64_t Model::WatchdogResets() const {
  base::MutexLock lock(mu_);
  return watchdog_resets_;
}

int64_t Model::WatchdogTTL() const {
  base::MutexLock lock(mu_);
  return watchdog_ttl_;
}

std::map<std::string, BlkioBinding> Model::BlkioBindings() const {
  base::MutexLock lock(mu_);
  return blkio_;
}

// One line per entry, in sorted order, with a directory before its contents. The path in at grows
// and shrinks with the walk, since Render needs the full path of each attribute.
std::string Model::DumpTree() const {
  base::MutexLock lock(mu_);
  std::string out;
  std::vector<std::string> at;
  std::function<void(const Node*)> walk = [&](const Node* n) {
    mu_.AssertHeld();  // called only below, under DumpTree's lock
    for (const auto& [name, kid] : n->kids) {
      at.push_back(name);
      const std::string p = Join(at, at.size());
      if (kid->kind == Kind::Dir) {
        out += p + "\n";
        walk(kid.get());
      } else if (kid->kind == Kind::Link) {
        out += p + " -> " + kid->value + "\n";
      } else if (kid->kind == Kind::Mgmt) {
        out += p + "\n";
      } else {
        std::string v = Render(at, kid.get());
        while (!v.empty() && v.back() == '\n') v.pop_back();
        // Secrets are shown as "*".
        if (name.rfind("IncomingUser", 0) == 0) {
          const auto f = base::Fields(kid->value);
          v = (f.empty() ? std::string() : f[0]) + " *";
        }
        // Keeps each attribute on one line: a keyed value "x" reads as "x", newline, "[key]" and
        // is shown as "x|[key]".
        for (auto& c : v) {
          if (c == '\n') c = '|';
        }
        out += p + " = " + v + "\n";
      }
      at.pop_back();
    }
  };
  walk(root_.get());
  return out;
}

void Model::JoinBlkio(int64_t tid) {
  base::MutexLock lock(mu_);
  blkio_members_.insert(tid);
}

// For a thread that joined, the answer ends as EndsWithGroup wants it; for others it is empty,
// which blkio_cgroup refuses when a writer in the group is required.
std::string Model::BlkioGroupOf(int64_t tid) const {
  base::MutexLock lock(mu_);
  return blkio_members_.count(tid) != 0 ? "/orvane-target" : "";
}

}  // namespace standin::scst
