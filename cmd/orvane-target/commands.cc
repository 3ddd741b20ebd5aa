/*
 * Holds the table that ties each command name to its verbs, options, requirements and handler, and
 * the code that searches and applies it. Requirements are built from small Unmet tests, joined
 * with overloaded operators, each of which carries the list of options it reads. The table is
 * built once, on the first call of Commands, and FindCommand returns pointers into it.
 * CheckRequired then runs a command's tests in order against a parsed Invocation, so the options
 * must be parsed before it is called. The tests are phrased as failures: true means that the
 * requirement is not met.
 */
#include "cmd/orvane-target/commands.h"

#include <ostream>

#include "cmd/orvane-target/pr.h"
#include "pkg/core/errors.h"

namespace cmd::orvane_target {

namespace {

// Short names keep the rows of the table below narrow.
constexpr OptType T = OptType::kText;
constexpr OptType B = OptType::kBool;
constexpr OptType I = OptType::kInt;
constexpr OptType I64 = OptType::kInt64;
constexpr OptType U64 = OptType::kUint64;

// Option definitions that several commands share, so that a change here reaches every row that
// uses them.
const OptionDef kUser{"user", T, "", "CHAP name"};
const OptionDef kDesc{"desc", T, "", "description"};
const OptionDef kTgId{"id", T, "", "Target Group ID"};
// Differs from kTgId only in its help text. Both declare the option "id".
const OptionDef kTgIdLower{"id", T, "", "Target Group Id"};
const OptionDef kTg{"tg", T, "", "Target Group ID"};
const OptionDef kNode{"node", T, "", "Node ID"};

// The pieces of a requirement, each naming what it reads.
Unmet Empty(std::initializer_list<const char*> names) {
  Unmet u;
  // The names are copied because the test stays in the table long after the initializer list's
  // array is gone.
  std::vector<std::string> texts(names.begin(), names.end());
  for (const auto& n : texts) u.reads.emplace_back(n, T);
  u.test = [texts](const Invocation& inv) {
    // One empty option is enough to fail, so Empty({"user", "tag"}) holds when only -user is
    // given. It means that some option is missing, not that all of them are.
    for (const auto& n : texts) {
      if (inv.opts.Text(n).empty()) return true;
    }
    return false;
  };
  return u;
}
// The opposite of Empty for a single option. An option given as an empty text counts as not given.
Unmet Given(const std::string& name) {
  return {[name](const Invocation& inv) { return !inv.opts.Text(name).empty(); }, {{name, T}}};
}
// The comparison is exact, including case. It also sees defaults: tg-create's mode defaults to
// "explicit", so -active-active without -mode meets the explicit test and is refused.
Unmet TextIs(const std::string& name, const std::string& value) {
  return {[name, value](const Invocation& inv) { return inv.opts.Text(name) == value; },
          {{name, T}}};
}
Unmet Flag(const std::string& name) {
  return {[name](const Invocation& inv) { return inv.opts.Bool(name); }, {{name, B}}};
}
// For options of type I or I64.
Unmet IntIs(const std::string& name, int64_t value) {
  // Used with defaults that stand for "not given", and a typed value equal to the default looks
  // the same. For tg-attach the default lun is -1, so leaving it out fails while LUN 0 passes. For
  // target-portal the default port is 3260, so only a typed 0 fails.
  return {[name, value](const Invocation& inv) { return inv.opts.Int(name) == value; },
          {{name, I}}};
}
// The verb comes from inv.action and is not an option, so the list of reads stays empty.
Unmet Verb(const std::string& verb) {
  return {[verb](const Invocation& inv) { return inv.action == verb; }, {}};
}

// What either of two tests reads.
std::vector<std::pair<std::string, OptType>> Reads(const Unmet& a, const Unmet& b) {
  // Names are joined without removing duplicates. The tg-chap test, which looks at the user option
  // in two branches, lists it twice.
  auto reads = a.reads;
  reads.insert(reads.end(), b.reads.begin(), b.reads.end());
  return reads;
}
// Builds a new test and evaluates nothing yet. The usual short-circuit happens inside the lambda
// when the command line is checked. For tg-chap, "set" without -user and "del" with -user both
// make the joined test true, while "del" with only -id passes.
Unmet operator||(Unmet a, Unmet b) {
  // Collected before a and b are moved into the lambda, since their contents cannot be relied on
  // after that.
  auto reads = Reads(a, b);
  return {[a = std::move(a), b = std::move(b)](const Invocation& inv) { return a(inv) || b(inv); },
          std::move(reads)};
}
// Both parts must hold for the requirement to be unmet. For vol-limits all four limits must still
// be -1, so giving -read-iops 100 alone makes one part false and the command goes on.
Unmet operator&&(Unmet a, Unmet b) {
  auto reads = Reads(a, b);
  return {[a = std::move(a), b = std::move(b)](const Invocation& inv) { return a(inv) && b(inv); },
          std::move(reads)};
}
// Turns the test around and keeps its reads, since the same options are still looked at. In
// node-set, -disable with the default release-timeout of 0 is refused because !Flag("force")
// holds. Adding -force makes that part false, and the requirement is met.
Unmet operator!(Unmet a) {
  auto reads = a.reads;
  return {[a = std::move(a)](const Invocation& inv) { return !a(inv); }, std::move(reads)};
}

// Lets rows say !kList where a bare false would not tell which member of Requirement it sets.
constexpr bool kList = true;
// Fills the message position in rows that have to set a later member, because the members are
// given by position.
constexpr const char* kNoMessage = nullptr;

std::vector<CommandDef> BuildCommands() {
  // A failed requirement with no message of its own lists the options unless it says otherwise.
  const Requirement user{Empty({"user"})};
  // The requirements on "id" here share one test and differ only in what they print. This one
  // gives no message, while tg_id and vol_id name the kind of ID that is wanted.
  const Requirement id{Empty({"id"})};
  const Requirement tg_id{Empty({"id"}), "Target Group ID (--id) must be specified."};
  // Same test and message as tg_id, but the option list is left out. The tg-set-mode, tg-start and
  // tg-stop rows use it.
  const Requirement tg_id_unlisted{Empty({"id"}), "Target Group ID (--id) must be specified.",
                                   !kList};
  const Requirement vol_id{Empty({"id"}), "Volume ID (--id) must be specified."};
  const Requirement tg{Empty({"tg"}), "Target Group ID (--tg) must be specified."};
  const Requirement node{Empty({"node"}), "Node ID (--node) must be specified."};
  // One message covers both options, so either one missing prints the same text. Only view-add and
  // view-set use it. The view-del and view-list rows require just -tg, so a missing -wwn gets past
  // the table and is left to their handlers.
  const Requirement view{Empty({"tg", "wwn"}),
                         "Target Group ID (--tg) and WWN(--wwn) must be specified."};
  // Each row gives name, verbs, options, requirements and handler by position. Braces matter in
  // the requirements column: a named requirement such as {user} is one entry, while {{Empty(...),
  // text, !kList}} builds one in place. A row with an empty requirements column, such as vol-stat,
  // goes to its handler unchecked, so that handler has to deal with options that were left out.
  return {
      {"account-create", {}, {kUser, kDesc}, {user}, CreateAccount},
      {"account-list", {}, {}, {}, ListAccount},
      {"account-stat", {}, {kUser}, {user}, StatAccount},
      {"account-set", {"password", "description"}, {kUser, kDesc}, {user}, SetAccount},
      {"account-delete", {}, {kUser}, {user}, DeleteAccount},
      {"account-getpass", {}, {kUser}, {{Empty({"user"}), kNoMessage, !kList}}, GetPass},
      {"account-tag",
       {"add", "del"},
       {kUser, {"tag", T, "", "Tag"}},
       {{Empty({"user", "tag"}), kNoMessage, !kList}},
       TagAccount},
      {"tg-create",
       {},
       {{"name", T, "", "Target Group name"},
        {"type", T, "", "Target Group type(ISCSI|FC|FCoE)"},
        {"targets", T, "", "Targets configutation file. By default read from stdin"},
        {"mode", T, "explicit", "Target Group mode"},
        {"active-active", B, "", "Enable Active/Active mode"}},
       {{Empty({"name", "type"})},
        {TextIs("mode", "explicit") && Flag("active-active"),
         "Active/active in explicit mode is not supported", !kList}},
       CreateTargetGroup},
      {"tg-delete", {}, {kTgId}, {tg_id}, DeleteTargetGroup},
      {"tg-set-mode",
       {},
       {kTgId,
        {"mode", T, "", "Target Group mode"},
        {"active-active", B, "", "Enable Active/Active mode"}},
       {tg_id_unlisted},
       [](Invocation& inv) {
         // This handler takes the option values as arguments, so a lambda adapts it to the Handler
         // type. The options are read when the command runs, not when the table is built.
         return SetTargetGroupMode(inv, inv.opts.Text("id"), inv.opts.Text("mode"),
                                   inv.opts.Bool("active-active"));
       }},
      {"tg-start",
       {},
       {kTgId},
       {tg_id_unlisted},
       [](Invocation& inv) { return SetTargetGroupRunning(inv, inv.opts.Text("id"), true); }},
      {"tg-stop",
       {},
       {kTgId},
       {tg_id_unlisted},
       [](Invocation& inv) { return SetTargetGroupRunning(inv, inv.opts.Text("id"), false); }},
      {"tg-list", {}, {{"all", B, "", "Print all target group information"}}, {}, ListTargetGroups},
      {"tg-attach",
       {},
       {kTgIdLower,
        {"lun", I, "-1", "Lun number to export"},
        {"volume", T, "", "Volume ID to attach"},
        {"node", T, "", "Orvane host_id of preferred Active/Optimized Node. (optional)"}},
       {{Empty({"id"}) || IntIs("lun", -1) || Empty({"volume"})}},
       AttachVolume},
      {"tg-detach",
       {},
       {kTgIdLower, {"volume", T, "", "Volume ID to detach"}},
       {{Empty({"id", "volume"})}},
       DetachVolume},
      {"tg-status", {}, {kTgIdLower}, {id}, StatusTargetGroup},
      {"tg-initiator",
       {"add", "del"},
       {{"tg", T, "", "Target Group Id"},
        {"wwn", T, "", "Initiator WWN"},
        {"alias", T, "", "Initiator alias"},
        {"luns", T, "", "Comma separated LUN ids to make visible for initiator"}},
       {{Empty({"tg", "wwn"})}},
       InitiatorAction},
      {"tg-auth",
       {},
       {kTgIdLower,
        {"enable-chap", B, "", "Flag to enable CHAP authentication"},
        {"disable-chap", B, "", "Flag to disable CHAP authentication"},
        {"enable-acl", B, "", "Flag to enable ACL"},
        {"disable-acl", B, "", "Flag to disable ACL"}},
       {id},
       SetAuthTargetGroup},
      {"tg-chap",
       {"set", "del"},
       {kTgIdLower, {"user", T, "", "Set CHAP name for target group"}},
       {{Empty({"id"}) || (Verb("set") && Empty({"user"})) || (Verb("del") && Given("user"))}},
       SetChapTargetGroup},
      {"tg-pr",
       {},
       {kTgIdLower,
        {"enable", B, "", "Enable PR for target group"},
        {"disable", B, "", "Disable PR for target group"}},
       {id},
       SetPRTargetGroup},
      {"vol-create",
       {},
       {{"name", T, "", "Volume name"},
        {"size", T, "", "Volume size [K|M|G|T]"},
        {"orvane-attr", T, "", "Storage attribute(optional)"}},
       {{Empty({"name", "size"})}},
       CreateVolume},
      {"vol-delete", {}, {{"id", T, "", "Volume ID to delete"}}, {vol_id}, DeleteVolume},
      {"vol-stat",
       {},
       {{"id", T, "", "Volume ID to stat"}, {"all", B, "", "Stat all volumes"}},
       {},
       StatVolume},
      {"vol-set",
       {},
       {{"id", T, "", "Volume ID to set"},
        {"tpg", T, "", "TPG name to change state"},
        {"prev-state", T, "", "Previous state of TPG"},
        {"state", T, "", "New state of TPG"}},
       {{Empty({"id", "tpg", "state"})}},
       SetVolume},
      {"vol-get", {}, {{"id", T, "", "Volume ID to get"}}, {vol_id}, GetVolume},
      {"vol-list",
       {},
       {{"attached", B, "", "List attached volumes(optional)"},
        {"id", T, "", "List volumes attached to Target Group(optional)"}},
       {},
       ListVolumes},
      {"vol-grow",
       {},
       {{"id", T, "", "Volume ID to grow"}, {"size", T, "", "New size of volume [K|M|G|T]"}},
       {{Empty({"id", "size"})}},
       GrowVolume},
      {"vol-attr",
       {"set", "get"},
       {{"id", T, "", "Volume ID to set/get attributes"},
        {"orvane-attr", T, "",
         "Set Orvane attributes for volume. Use command 'orvane help set-attr' to get list of "
         "valid attributes."}},
       {vol_id,
        {Verb("set") && Empty({"orvane-attr"}),
         "Orvane attributes (--orvane-attr) must be specified."}},
       VolumeAttrs},
      {"vol-limits",
       {},
       {{"id", T, "", "Volume ID to set IO/IOPS limits"},
        {"read-bps", I64, "-1", "Maximum read bytes per second"},
        {"write-bps", I64, "-1", "Maximum write bytes per second"},
        {"read-iops", I64, "-1", "Maximum read operations per second"},
        {"write-iops", I64, "-1", "Maximum write operations per second"}},
       {vol_id,
        {IntIs("read-bps", -1) && IntIs("write-bps", -1) && IntIs("read-iops", -1) &&
             IntIs("write-iops", -1),
         "Limit flag (--read-bps, --read-iops, --write-bps, --write-iops) must be specified."}},
       SetVolumeLimits},
      {"pr",
       {},
       {{"cmd", T, "", "Action"}, {"volume", T, "", "Volume ID"}, {"lock", U64, "0", "Lock ID"}},
       {{!(TextIs("cmd", "read") || TextIs("cmd", "write-lock") || TextIs("cmd", "write-unlock")),
         kNoMessage, !kList, "No or unknown action specified."},
        {Empty({"volume"}), kNoMessage, kList, "Volume ID (-volume) must be specified."}},
       [](Invocation& inv) { return PrAction(inv, inv.opts.Text("cmd")); }},
      {"view-add",
       {},
       {kTg,
        {"wwn", T, "", "Granted initiator"},
        {"lun", I, "-1",
         "LUN id to make LUN visible for initiator. By default initiator get access to all LUNs"},
        {"map", I, "-1", "Map LUN for initiator. By default mapped number = LUN#"}},
       {view},
       ViewAdd},
      {"view-set",
       {},
       {kTg,
        {"wwn", T, "", "Granted initiator"},
        {"luns", T, "", "Comma separated LUN ids to make visible for initiator"}},
       {view},
       ViewSet},
      {"view-del",
       {},
       {kTg,
        {"wwn", T, "", "Delete views for granted initiator"},
        {"lun", I, "-1",
         "LUN id to delete view for initiator. By default all views will be deleted"}},
       {tg},
       ViewDel},
      {"view-list", {}, {kTg, {"wwn", T, "", "List views for initiator"}}, {tg}, ViewList},
      {"node-set",
       {},
       {kTg,
        kNode,
        {"enable", B, "", "Enable node"},
        {"disable", B, "", "Disable node"},
        {"force", B, "", "Disable node forcefully"},
        {"release-timeout", I, "0", "Timeout for graceful node release (seconds)"}},
       {{Empty({"tg"}),
         "Target Group ID (--tg) must be specified. Specify 'any' to apply to all target groups."},
        node,
        {!Flag("enable") && !Flag("disable"), "Node flag (--enable,--disable) must be specified."},
        {Flag("disable") && !Flag("force") && IntIs("release-timeout", 0),
         "Node release timeout (-release-timeout) must be specified"}},
       NodeSet},
      {"node-add",
       {},
       {kTg,
        kNode,
        {"targets", T, "", "Targets configuration file. By default read from stdin. (Optional)"}},
       {tg, node},
       NodeAdd},
      {"node-del", {}, {kTg, kNode}, {tg, node}, NodeDel},
      {"target-create",
       {},
       {{"tg", T, "", "Target Group ID where create new target"},
        {"json", T, "", "Path to target json"}},
       {{Empty({"tg"})}},
       CreateTarget},
      {"target-delete",
       {},
       {kTg, {"wwn", T, "", "Target WWN or IQN to delete"}},
       {{Empty({"tg", "wwn"})}},
       DeleteTarget},
      {"target-portal",
       {"add", "del"},
       {kTg,
        {"wwn", T, "", "Target WWN or IQN"},
        {"addr", T, "", "Portal address"},
        {"port", I, "3260", "Portal port"}},
       {{Empty({"tg", "wwn", "addr"}) || IntIs("port", 0)}},
       PortalAction},
      {"session-list", {}, {{"wwn", T, "", "List of targets WWN or IQN"}}, {}, SessionList},
      {"kv-dump",
       {},
       {{"prefix", T, "", "Prefix of key to dump kvstore (/tcm/{prefix})"}},
       {},
       KvDump},
      {"kv-delete",
       {},
       {{"prefix", T, "", "Prefix of key to delete from kvstore (/tcm/{prefix})"}},
       {},
       KvDelete},
      {"get-config", {}, {}, {}, GetConfig},
      {"mgr-dump", {}, {}, {}, DumpMgr},
      {"cluster-key-rotate", {}, {}, {}, ClusterKeyRotate},
      {"cluster-key-show", {}, {}, {}, ClusterKeyShow},
  };
}

}  // namespace

const std::vector<CommandDef>& Commands() {
  // A function-local static is initialised once, on first use, even when threads race for it. It
  // is not changed afterwards, so pointers to its entries stay valid for the rest of the run.
  static const std::vector<CommandDef> commands = BuildCommands();
  return commands;
}

// Names must match exactly, and an unknown name gives null, which the caller has to check. The
// result points into the static table, so the caller does not own it.
const CommandDef* FindCommand(const std::string& name) {
  for (const auto& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

base::Error CheckRequired(const CommandDef& def, Invocation& inv) {
  // Only the first unmet requirement is reported, so the order in a row decides what the user
  // sees. With "vol-attr set" and neither option given, vol_id comes first and the message about
  // attributes is not printed.
  for (const Requirement& r : def.required) {
    // The test returns true when the requirement fails, so false means going on to the next one.
    if (!r.unmet(inv)) continue;
    if (r.message != nullptr) inv.out << r.message << "\n";
    if (r.list) inv.PrintOptions();
    // Only the pr rows set an error text. For pr without -cmd, the empty text matches none of the
    // three actions, so nothing is printed and the run ends with "No or unknown action specified."
    // as a plain error.
    if (r.error != nullptr) return base::NewError(r.error);
    return core::ErrorWithCode(core::ExitCode::InvParams, "Invalid arguments");
  }
  // Also reached by commands that have no requirements, because the loop then has nothing to test.
  return nullptr;
}

}  // namespace cmd::orvane_target
