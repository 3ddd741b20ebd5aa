#include "cmd/orvane-target/commands.h"

#include <ostream>

#include "cmd/orvane-target/pr.h"
#include "pkg/core/errors.h"

namespace cmd::orvane_target {

namespace {

constexpr OptType T = OptType::kText;
constexpr OptType B = OptType::kBool;
constexpr OptType I = OptType::kInt;
constexpr OptType I64 = OptType::kInt64;
constexpr OptType U64 = OptType::kUint64;

// Commands whose handler comes with a later change of the tool.
base::Error NotYet(Invocation&) { return core::ErrNotSupported; }

const OptionDef kUser{"user", T, "", "CHAP name"};
const OptionDef kDesc{"desc", T, "", "description"};
const OptionDef kTgId{"id", T, "", "Target Group ID"};
const OptionDef kTgIdLower{"id", T, "", "Target Group Id"};
const OptionDef kTg{"tg", T, "", "Target Group ID"};
const OptionDef kNode{"node", T, "", "Node ID"};

std::vector<CommandDef> BuildCommands() {
  return {
      {"account-create", {}, {kUser, kDesc}, NotYet},
      {"account-list", {}, {}, NotYet},
      {"account-stat", {}, {kUser}, NotYet},
      {"account-set", {"password", "description"}, {kUser, kDesc}, NotYet},
      {"account-delete", {}, {kUser}, NotYet},
      {"account-getpass", {}, {kUser}, NotYet},
      {"account-tag", {"add", "del"}, {kUser, {"tag", T, "", "Tag"}}, NotYet},
      {"tg-create",
       {},
       {{"name", T, "", "Target Group name"},
        {"type", T, "", "Target Group type(ISCSI|FC|FCoE)"},
        {"targets", T, "", "Targets configutation file. By default read from stdin"},
        {"mode", T, "explicit", "Target Group mode"},
        {"active-active", B, "", "Enable Active/Active mode"}},
       CreateTargetGroup},
      {"tg-delete", {}, {kTgId}, DeleteTargetGroup},
      {"tg-set-mode",
       {},
       {kTgId, {"mode", T, "", "Target Group mode"},
        {"active-active", B, "", "Enable Active/Active mode"}},
       [](Invocation& inv) {
         return SetTargetGroupMode(inv, inv.opts.Text("id"), inv.opts.Text("mode"),
                                   inv.opts.Bool("active-active"));
       }},
      {"tg-start",
       {},
       {kTgId},
       [](Invocation& inv) { return SetTargetGroupRunning(inv, inv.opts.Text("id"), true); }},
      {"tg-stop",
       {},
       {kTgId},
       [](Invocation& inv) { return SetTargetGroupRunning(inv, inv.opts.Text("id"), false); }},
      {"tg-list", {}, {{"all", B, "", "Print all target group information"}}, ListTargetGroups},
      {"tg-attach",
       {},
       {kTgIdLower,
        {"lun", I, "-1", "Lun number to export"},
        {"volume", T, "", "Volume ID to attach"},
        {"node", T, "", "Orvane host_id of preferred Active/Optimized Node. (optional)"}},
       AttachVolume},
      {"tg-detach", {}, {kTgIdLower, {"volume", T, "", "Volume ID to detach"}}, DetachVolume},
      {"tg-status", {}, {kTgIdLower}, StatusTargetGroup},
      {"tg-initiator",
       {"add", "del"},
       {{"tg", T, "", "Target Group Id"},
        {"wwn", T, "", "Initiator WWN"},
        {"alias", T, "", "Initiator alias"},
        {"luns", T, "", "Comma separated LUN ids to make visible for initiator"}},
       InitiatorAction},
      {"tg-auth",
       {},
       {kTgIdLower,
        {"enable-chap", B, "", "Flag to enable CHAP authentication"},
        {"disable-chap", B, "", "Flag to disable CHAP authentication"},
        {"enable-acl", B, "", "Flag to enable ACL"},
        {"disable-acl", B, "", "Flag to disable ACL"}},
       SetAuthTargetGroup},
      {"tg-chap",
       {"set", "del"},
       {kTgIdLower, {"user", T, "", "Set CHAP name for target group"}},
       SetChapTargetGroup},
      {"tg-pr",
       {},
       {kTgIdLower,
        {"enable", B, "", "Enable PR for target group"},
        {"disable", B, "", "Disable PR for target group"}},
       SetPRTargetGroup},
      {"vol-create",
       {},
       {{"name", T, "", "Volume name"},
        {"size", T, "", "Volume size [K|M|G|T]"},
        {"orvane-attr", T, "", "Storage attribute(optional)"}},
       NotYet},
      {"vol-delete", {}, {{"id", T, "", "Volume ID to delete"}}, NotYet},
      {"vol-stat",
       {},
       {{"id", T, "", "Volume ID to stat"}, {"all", B, "", "Stat all volumes"}},
       NotYet},
      {"vol-set",
       {},
       {{"id", T, "", "Volume ID to set"},
        {"tpg", T, "", "TPG name to change state"},
        {"prev-state", T, "", "Previous state of TPG"},
        {"state", T, "", "New state of TPG"}},
       NotYet},
      {"vol-get", {}, {{"id", T, "", "Volume ID to get"}}, NotYet},
      {"vol-list",
       {},
       {{"attached", B, "", "List attached volumes(optional)"},
        {"id", T, "", "List volumes attached to Target Group(optional)"}},
       NotYet},
      {"vol-grow",
       {},
       {{"id", T, "", "Volume ID to grow"}, {"size", T, "", "New size of volume [K|M|G|T]"}},
       NotYet},
      {"vol-attr",
       {"set", "get"},
       {{"id", T, "", "Volume ID to set/get attributes"},
        {"orvane-attr", T, "",
         "Set Orvane attributes for volume. Use command 'orvane help set-attr' to get list of "
         "valid attributes."}},
       NotYet},
      {"vol-limits",
       {},
       {{"id", T, "", "Volume ID to set IO/IOPS limits"},
        {"read-bps", I64, "-1", "Maximum read bytes per second"},
        {"write-bps", I64, "-1", "Maximum write bytes per second"},
        {"read-iops", I64, "-1", "Maximum read operations per second"},
        {"write-iops", I64, "-1", "Maximum write operations per second"}},
       NotYet},
      {"pr",
       {},
       {{"cmd", T, "", "Action"}, {"volume", T, "", "Volume ID"}, {"lock", U64, "0", "Lock ID"}},
       [](Invocation& inv) { return PrAction(inv, inv.opts.Text("cmd")); }},
      {"view-add",
       {},
       {kTg,
        {"wwn", T, "", "Granted initiator"},
        {"lun", I, "-1",
         "LUN id to make LUN visible for initiator. By default initiator get access to all LUNs"},
        {"map", I, "-1", "Map LUN for initiator. By default mapped number = LUN#"}},
       NotYet},
      {"view-set",
       {},
       {kTg,
        {"wwn", T, "", "Granted initiator"},
        {"luns", T, "", "Comma separated LUN ids to make visible for initiator"}},
       NotYet},
      {"view-del",
       {},
       {kTg,
        {"wwn", T, "", "Delete views for granted initiator"},
        {"lun", I, "-1",
         "LUN id to delete view for initiator. By default all views will be deleted"}},
       NotYet},
      {"view-list", {}, {kTg, {"wwn", T, "", "List views for initiator"}}, NotYet},
      {"node-set",
       {},
       {kTg,
        kNode,
        {"enable", B, "", "Enable node"},
        {"disable", B, "", "Disable node"},
        {"force", B, "", "Disable node forcefully"},
        {"release-timeout", I, "0", "Timeout for graceful node release (seconds)"}},
       NodeSet},
      {"node-add",
       {},
       {kTg, kNode,
        {"targets", T, "",
         "Targets configuration file. By default read from stdin. (Optional)"}},
       NodeAdd},
      {"node-del", {}, {kTg, kNode}, NodeDel},
      {"target-create",
       {},
       {{"tg", T, "", "Target Group ID where create new target"},
        {"json", T, "", "Path to target json"}},
       NotYet},
      {"target-delete",
       {},
       {kTg, {"wwn", T, "", "Target WWN or IQN to delete"}},
       NotYet},
      {"target-portal",
       {"add", "del"},
       {kTg,
        {"wwn", T, "", "Target WWN or IQN"},
        {"addr", T, "", "Portal address"},
        {"port", I, "3260", "Portal port"}},
       NotYet},
      {"session-list", {}, {{"wwn", T, "", "List of targets WWN or IQN"}}, NotYet},
      {"kv-dump",
       {},
       {{"prefix", T, "", "Prefix of key to dump kvstore (/tcm/{prefix})"}},
       KvDump},
      {"kv-delete",
       {},
       {{"prefix", T, "", "Prefix of key to delete from kvstore (/tcm/{prefix})"}},
       KvDelete},
      {"get-config", {}, {}, GetConfig},
      {"mgr-dump", {}, {}, DumpMgr},
  };
}

}  // namespace

const std::vector<CommandDef>& Commands() {
  static const std::vector<CommandDef> commands = BuildCommands();
  return commands;
}

const CommandDef* FindCommand(const std::string& name) {
  for (const auto& c : Commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

base::Error InvalidArguments() {
  return core::ErrorWithCode(core::ExitCode::InvParams, "Invalid arguments");
}

}  // namespace

base::Error CheckRequired(Invocation& inv) {
  const Options& o = inv.opts;
  const std::string& c = inv.command;
  auto empty = [&](const char* name) { return o.Text(name).empty(); };
  // A failed test: the message line (if any) on standard output, the option list (if asked)
  // on standard error.
  auto refuse = [&](const char* message, bool list) {
    if (message != nullptr) inv.out << message << "\n";
    if (list) inv.PrintOptions();
    return InvalidArguments();
  };
  constexpr bool kList = true;
  constexpr const char* kNoMessage = nullptr;
  constexpr const char* kTgIdMissing = "Target Group ID (--id) must be specified.";
  constexpr const char* kVolIdMissing = "Volume ID (--id) must be specified.";
  constexpr const char* kTgMissing = "Target Group ID (--tg) must be specified.";
  constexpr const char* kNodeMissing = "Node ID (--node) must be specified.";

  if (c == "account-create" || c == "account-stat" || c == "account-set" ||
      c == "account-delete") {
    if (empty("user")) return refuse(kNoMessage, kList);
  } else if (c == "account-getpass") {
    if (empty("user")) return refuse(kNoMessage, !kList);
  } else if (c == "account-tag") {
    if (empty("user") || empty("tag")) return refuse(kNoMessage, !kList);
  } else if (c == "tg-create") {
    if (empty("name") || empty("type")) return refuse(kNoMessage, kList);
    if (o.Text("mode") == "explicit" && o.Bool("active-active")) {
      return refuse("Active/active in explicit mode is not supported", !kList);
    }
  } else if (c == "tg-delete") {
    if (empty("id")) return refuse(kTgIdMissing, kList);
  } else if (c == "tg-set-mode" || c == "tg-start" || c == "tg-stop") {
    if (empty("id")) return refuse(kTgIdMissing, !kList);
  } else if (c == "tg-attach") {
    if (empty("id") || o.Int("lun") == -1 || empty("volume")) return refuse(kNoMessage, kList);
  } else if (c == "tg-detach") {
    if (empty("id") || empty("volume")) return refuse(kNoMessage, kList);
  } else if (c == "tg-status" || c == "tg-auth" || c == "tg-pr") {
    if (empty("id")) return refuse(kNoMessage, kList);
  } else if (c == "tg-initiator") {
    if (empty("tg") || empty("wwn")) return refuse(kNoMessage, kList);
  } else if (c == "tg-chap") {
    if (empty("id") || (inv.action == "set" && empty("user")) ||
        (inv.action == "del" && !empty("user"))) {
      return refuse(kNoMessage, kList);
    }
  } else if (c == "vol-create") {
    if (empty("name") || empty("size")) return refuse(kNoMessage, kList);
  } else if (c == "vol-delete" || c == "vol-get") {
    if (empty("id")) return refuse(kVolIdMissing, kList);
  } else if (c == "vol-set") {
    if (empty("id") || empty("tpg") || empty("state")) return refuse(kNoMessage, kList);
  } else if (c == "vol-grow") {
    if (empty("id") || empty("size")) return refuse(kNoMessage, kList);
  } else if (c == "vol-attr") {
    if (empty("id")) return refuse(kVolIdMissing, kList);
    if (inv.action == "set" && empty("orvane-attr")) {
      return refuse("Orvane attributes (--orvane-attr) must be specified.", kList);
    }
  } else if (c == "vol-limits") {
    if (empty("id")) return refuse(kVolIdMissing, kList);
    if (o.Int("read-bps") == -1 && o.Int("write-bps") == -1 && o.Int("read-iops") == -1 &&
        o.Int("write-iops") == -1) {
      return refuse(
          "Limit flag (--read-bps, --read-iops, --write-bps, --write-iops) must be specified.",
          kList);
    }
  } else if (c == "pr") {
    const std::string& cmd = o.Text("cmd");
    if (cmd != "read" && cmd != "write-lock" && cmd != "write-unlock") {
      return base::NewError("No or unknown action specified.");
    }
    if (empty("volume")) {
      inv.PrintOptions();
      return base::NewError("Volume ID (-volume) must be specified.");
    }
  } else if (c == "view-add" || c == "view-set") {
    if (empty("tg") || empty("wwn")) {
      return refuse("Target Group ID (--tg) and WWN(--wwn) must be specified.", kList);
    }
  } else if (c == "view-del" || c == "view-list") {
    if (empty("tg")) return refuse(kTgMissing, kList);
  } else if (c == "node-set") {
    if (empty("tg")) {
      return refuse(
          "Target Group ID (--tg) must be specified. Specify 'any' to apply to all target "
          "groups.",
          kList);
    }
    if (empty("node")) return refuse(kNodeMissing, kList);
    if (!o.Bool("enable") && !o.Bool("disable")) {
      return refuse("Node flag (--enable,--disable) must be specified.", kList);
    }
    if (o.Bool("disable") && !o.Bool("force") && o.Int("release-timeout") == 0) {
      return refuse("Node release timeout (-release-timeout) must be specified", kList);
    }
  } else if (c == "node-add" || c == "node-del") {
    if (empty("tg")) return refuse(kTgMissing, kList);
    if (empty("node")) return refuse(kNodeMissing, kList);
  } else if (c == "target-create") {
    if (empty("tg")) return refuse(kNoMessage, kList);
  } else if (c == "target-delete") {
    if (empty("tg") || empty("wwn")) return refuse(kNoMessage, kList);
  } else if (c == "target-portal") {
    if (empty("tg") || empty("wwn") || empty("addr") || o.Int("port") == 0) {
      return refuse(kNoMessage, kList);
    }
  }
  return nullptr;
}

}  // namespace cmd::orvane_target
