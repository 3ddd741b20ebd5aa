/*
 * Turns one JSON request into calls on the Model and one JSON answer. Control checks that the
 * request is an object and hands it to Handle, which picks the branch for "cmd", reads the
 * arguments and adds results to an answer that starts as {"ok":true}. A refusal on the way is a
 * thrown ControlError, which Control turns into the error answer. Nothing is kept here between
 * requests; the state is the Model's.
 */
#include "standin/scst/control.h"

#include <chrono>
#include <string>

#include "standin/common/control.h"

namespace standin::scst {

namespace {

using nlohmann::json;

using common::Bool;
using common::ControlError;
using common::Str;
using common::Uint;

// Times go out as integer nanoseconds since the epoch of the entry's clock. Starting from
// json::array() makes an empty log [] and not null.
json LogJson(const std::vector<LogEntry>& log) {
  json out = json::array();
  for (const auto& e : log) {
    out.push_back(
        {{"seq", e.seq},
         {"t",
          std::chrono::duration_cast<std::chrono::nanoseconds>(e.t.time_since_epoch()).count()},
         {"path", e.path},
         {"text", e.text},
         {"errno", e.err},
         {"eagain", e.eagain}});
  }
  return out;
}

json KnobsJson(const Knobs& k) {
  return {{"eagain_mgmt", k.eagain_mgmt},
          {"pending_reads", k.pending_reads},
          {"close_delay_ms", k.close_delay_ms},
          {"require_blkio_writer", k.require_blkio_writer}};
}

json Handle(Model& m, const json& req) {
  const std::string cmd = Str(req, "cmd");
  json ok = {{"ok", true}};
  if (cmd == "status") {
    ok["knobs"] = KnobsJson(m.GetKnobs());
    ok["watchdog_resets"] = m.WatchdogResets();
    ok["watchdog_ttl"] = m.WatchdogTTL();
    return ok;
  }
  if (cmd == "dump") {
    ok["tree"] = m.DumpTree();
    ok["log"] = LogJson(m.Log());
    ok["watchdog"] = {{"ttl", m.WatchdogTTL()}, {"resets", m.WatchdogResets()}};
    // An object from the start, so that no bindings give {} and not null.
    json blkio = json::object();
    for (const auto& [dev, b] : m.BlkioBindings()) {
      blkio[dev] = {{"tid", b.tid}, {"cgroup", b.cgroup}};
    }
    ok["blkio"] = blkio;
    ok["knobs"] = KnobsJson(m.GetKnobs());
    return ok;
  }
  if (cmd == "log") {
    ok["log"] = LogJson(m.Log());
    return ok;
  }
  if (cmd == "clear_log") {
    m.ClearLog();
    return ok;
  }
  if (cmd == "set") {
    // Starts from the knobs in force, so a field the request omits keeps its value. SetKnobs comes
    // last: a refusal before it, such as for eagain_mgmt 5, leaves the model's knobs as they were.
    Knobs k = m.GetKnobs();
    k.eagain_mgmt = static_cast<int>(Uint(req, "eagain_mgmt", k.eagain_mgmt));
    if (k.eagain_mgmt < 0 || k.eagain_mgmt > 4) throw ControlError{"eagain_mgmt must be 0 ... 4"};
    k.pending_reads = static_cast<int>(Uint(req, "pending_reads", k.pending_reads));
    k.close_delay_ms = static_cast<int64_t>(Uint(req, "close_delay_ms", k.close_delay_ms));
    k.require_blkio_writer = Bool(req, "require_blkio_writer", k.require_blkio_writer);
    m.SetKnobs(k);
    ok["knobs"] = KnobsJson(k);
    return ok;
  }
  if (cmd == "fail") {
    // Without its own values a request gets errno 5, EIO on Linux, and a count of 1.
    m.Fail(Str(req, "match"), static_cast<int>(Uint(req, "errno", 5)),
           static_cast<int>(Uint(req, "count", 1)));
    return ok;
  }
  if (cmd == "eagain_attr") {
    m.EagainAttr(Str(req, "path"), static_cast<int>(Uint(req, "count", 1)));
    return ok;
  }
  if (cmd == "add_fc_target") {
    if (!m.AddFCTarget(Str(req, "wwn"))) throw ControlError{"no FC driver, or the target exists"};
    return ok;
  }
  if (cmd == "add_session") {
    SessionSpec s;
    s.driver = Str(req, "driver", false);
    if (s.driver.empty()) s.driver = "iscsi";
    s.target = Str(req, "target");
    s.initiator = Str(req, "initiator");
    s.ip = Str(req, "ip", false);
    s.sticky = Bool(req, "sticky", false);
    // Absent and null both leave the list empty. The list is checked in full before AddSession, so
    // [0, "1"] is refused and adds no session.
    if (auto it = req.find("luns"); it != req.end() && !it->is_null()) {
      if (!it->is_array()) throw ControlError{"luns must be a list"};
      for (const auto& l : *it) {
        if (!l.is_number_integer()) throw ControlError{"luns must be integers"};
        s.luns.push_back(l.get<int>());
      }
    }
    if (!m.AddSession(s)) throw ControlError{"no such target"};
    return ok;
  }
  if (cmd == "del_session") {
    std::string driver = Str(req, "driver", false);
    if (driver.empty()) driver = "iscsi";
    if (!m.DelSession(driver, Str(req, "target"), Str(req, "initiator"))) {
      throw ControlError{"no such session"};
    }
    return ok;
  }
  if (cmd == "set_stats") {
    auto it = req.find("stats");
    if (it == req.end() || !it->is_object()) throw ControlError{"stats must be an object"};
    // Each value is set as it is reached, with no undo here: when the second of three fails, the
    // first was already accepted and the third is not tried.
    for (const auto& [path, text] : it->items()) {
      if (!text.is_string()) throw ControlError{"stats values must be strings"};
      if (int e = m.SetStats(path, text.get<std::string>())) {
        throw ControlError{"set_stats " + path + ": errno " + std::to_string(e)};
      }
    }
    return ok;
  }
  if (cmd == "target_info") {
    // A target that does not exist is answered with exists false, not refused as an error.
    const TargetInfo info = m.GetTargetInfo(Str(req, "target"));
    ok["exists"] = info.exists;
    ok["enabled"] = info.enabled;
    ok["service_on"] = info.service_on;
    ok["luns"] = info.luns;
    return ok;
  }
  if (cmd == "login") {
    LoginSpec l{.target = Str(req, "target"),
                .initiator = Str(req, "initiator"),
                .ip = Str(req, "ip", false),
                .user = Str(req, "user", false),
                .secret = Str(req, "secret", false)};
    std::vector<int> luns;
    // There is no default, so a value added to LoginResult needs its own case: without one,
    // control would run on past the last comparison and answer "unknown command login".
    switch (m.Login(l, &luns)) {
      case LoginResult::kOk:
        ok["luns"] = luns;
        return ok;
      case LoginResult::kNoTarget:
        ok["refused"] = "target not found";
        return ok;
      case LoginResult::kDisabled:
        ok["refused"] = "target disabled";
        return ok;
      case LoginResult::kServiceOff:
        ok["refused"] = "iSCSI service off";
        return ok;
      case LoginResult::kAuthFailed:
        ok["refused"] = "authorization failure";
        return ok;
    }
  }
  if (cmd == "reset") {
    m.Reset();
    return ok;
  }
  throw ControlError{"unknown command " + cmd};
}

}  // namespace

// Only ControlError becomes an answer; any other exception goes on to the caller.
json Control(Model& model, const json& request) {
  try {
    if (!request.is_object()) throw ControlError{"the request must be an object"};
    return Handle(model, request);
  } catch (const ControlError& r) {
    return common::ErrorAnswer(r.text);
  }
}

}  // namespace standin::scst
