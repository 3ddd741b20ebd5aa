/*
 * Turns one JSON command into calls on the metadata cluster and turns what they return into one
 * JSON answer. A line goes through the shared control code to a handler bound to a cluster, and
 * from there to Handle, which picks a branch by the "cmd" member. Failures take two ways out: a
 * malformed request is thrown as BadRequest, while an error reported by the cluster is returned as
 * an error answer. Nothing is kept here between commands; all lasting state belongs to the
 * cluster.
 */
#include "standin/mds/control.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "standin/transport/wire.h"

namespace standin::mds {

namespace {

using json = nlohmann::json;

using common::Bool;
using common::Str;
using common::Uint;
using BadRequest = common::ControlError;

// Every state that is neither live nor deleted is reported as "expired", so a further EntryState
// would need its own case here. The value goes out in all states, also for an entry that is gone.
json EntryJson(const Entry& e) {
  const char* state = e.state == EntryState::kLive      ? "live"
                      : e.state == EntryState::kDeleted ? "deleted"
                                                        : "expired";
  return json{{"key", e.key}, {"value", e.value}, {"generation", e.generation},
              {"ttl", e.ttl}, {"flags", e.flags}, {"state", state}};
}

// Reads a write from two places: the whole request of a put, and each element of the "writes" list
// of after_page. A value is read only when the write is not a deletion.
Write ParseWrite(const json& j) {
  // List elements come straight from the request and can be any JSON value, so the type is checked
  // before members are looked up.
  if (!j.is_object()) throw BadRequest{"a write must be an object"};
  Write w;
  w.key = Str(j, "key");
  if (w.key.empty()) throw BadRequest{"empty key"};
  w.del = Bool(j, "delete", false);
  if (!w.del) w.value = Str(j, "value", false);
  w.ttl = Uint(j, "ttl", 0);
  w.flags = static_cast<uint32_t>(Uint(j, "flags", 0));
  return w;
}

json ErrorAnswer(const std::string& text) { return common::ErrorAnswer(text); }

json Check(const base::Error& err) { return common::CheckAnswer(err); }

// Each matching branch returns, so a command runs at most one of them. Request members are read
// before the cluster is changed, so a bad member is refused without a partial effect.
json Handle(MdsCluster& c, const json& req) {
  const std::string cmd = Str(req, "cmd");
  if (cmd == "status") {
    auto s = c.GetStatus();
    json inst = json::array();
    for (const auto& i : s.instances) {
      inst.push_back({{"id", i.id},
                      {"name", i.name},
                      {"host_id", i.host_id},
                      {"address", i.address},
                      {"up", i.up},
                      {"master", i.master},
                      {"connections", i.connections}});
    }
    return {{"ok", true},
            {"generation", s.generation},
            {"floor", s.floor},
            {"master", s.master},
            {"instances", inst},
            {"connections", s.connections},
            {"cluster", c.cluster_name()}};
  }
  if (cmd == "put") {
    Write w = ParseWrite(req);
    // The request object doubles as the write, so a "delete" member in it would have marked a
    // deletion; put has to store in any case.
    w.del = false;
    auto [gen, err] = c.Put(w);
    if (err) return ErrorAnswer(base::ErrText(err));
    return {{"ok", true}, {"generation", gen}};
  }
  if (cmd == "get") {
    auto [item, err] = c.Get(Str(req, "key"));
    if (err) return ErrorAnswer(base::ErrText(err));
    return {{"ok", true},          {"key", item.key},
            {"value", item.value}, {"generation", item.generation},
            {"ttl", item.ttl},     {"flags", item.flags}};
  }
  if (cmd == "delete") {
    auto [gen, err] = c.Delete(Str(req, "key"));
    if (err) return ErrorAnswer(base::ErrText(err));
    return {{"ok", true}, {"generation", gen}};
  }
  if (cmd == "dump") {
    json entries = json::array();
    for (const auto& e : c.Dump(Str(req, "prefix", false))) entries.push_back(EntryJson(e));
    return {{"ok", true}, {"entries", entries}};
  }
  // An id that parses but names no instance comes back as an error from the cluster: with
  // instances 1 and 2, id 9 is refused there, while -1 already fails as a number.
  if (cmd == "set_master") return Check(c.SetMaster(Uint(req, "id", 0, true)));
  if (cmd == "mds_down") return Check(c.MdsDown(Uint(req, "id", 0, true)));
  if (cmd == "mds_up") return Check(c.MdsUp(Uint(req, "id", 0, true)));
  if (cmd == "expire") return Check(c.Expire(Str(req, "key")));
  if (cmd == "advance_clock") {
    c.AdvanceClock(std::chrono::milliseconds(Uint(req, "ms", 0, true)));
    return {{"ok", true}};
  }
  if (cmd == "compact") {
    c.Compact();
    // The floor is read after the compaction, so the answer carries the raised one.
    return {{"ok", true}, {"floor", c.GetStatus().floor}};
  }
  if (cmd == "set") {
    // Set replaces the whole structure, so the current settings are the starting point and each
    // serves as the default of its member. A request with only "page_items": 2 leaves the watch
    // wait and the rest as they were.
    Settings s = c.GetSettings();
    s.watch_wait = std::chrono::milliseconds(Uint(req, "watch_wait_ms", s.watch_wait.count()));
    s.page_items = static_cast<uint32_t>(Uint(req, "page_items", s.page_items));
    s.max_reply = static_cast<uint32_t>(Uint(req, "max_reply", s.max_reply));
    s.hello_delay = std::chrono::milliseconds(Uint(req, "hello_delay_ms", s.hello_delay.count()));
    s.compact_on_master_change = Bool(req, "compact_on_master_change", s.compact_on_master_change);
    // An unknown mode throws before Set is reached, so the other members of the same request are
    // not applied either.
    if (req.contains("refuse_mode")) {
      std::string m = Str(req, "refuse_mode");
      if (m == "error") {
        s.refuse_mode = RefuseMode::kError;
      } else if (m == "gen0") {
        s.refuse_mode = RefuseMode::kGen0;
      } else {
        throw BadRequest{base::Sprintf("refuse_mode %q: want \"error\" or \"gen0\"", m)};
      }
    }
    c.Set(s);
    return {{"ok", true}};
  }
  if (cmd == "inject") {
    Injection inj;
    // A missing "match" becomes an empty object and restricts nothing. A missing "action" also
    // becomes empty, but then no branch below accepts it and the request is refused.
    auto match = req.value("match", json::object());
    auto action = req.value("action", json::object());
    if (!match.is_object() || !action.is_object()) {
      throw BadRequest{"match and action must be objects"};
    }
    // The optional fields are filled only for members that are present: an unset field matches any
    // request, whereas a given value must match.
    if (match.contains("op")) inj.op = static_cast<uint32_t>(Uint(match, "op", 0));
    if (match.contains("key_prefix")) inj.key_prefix = Str(match, "key_prefix");
    if (match.contains("instance")) inj.instance = Uint(match, "instance", 0);
    // The first action found wins, in the order code, delay_ms, hold, drop_connection. With
    // "hold": false the search goes on to drop_connection.
    if (action.contains("code")) {
      inj.action = Injection::Action::kCode;
      inj.code = static_cast<uint32_t>(Uint(action, "code", 0));
      // Code 0 is what a successful reply carries, so it cannot stand for an injected failure.
      if (inj.code == 0) throw BadRequest{"code must not be 0"};
    } else if (action.contains("delay_ms")) {
      inj.action = Injection::Action::kDelay;
      inj.delay = std::chrono::milliseconds(Uint(action, "delay_ms", 0));
    } else if (Bool(action, "hold", false)) {
      inj.action = Injection::Action::kHold;
    } else if (Bool(action, "drop_connection", false)) {
      inj.action = Injection::Action::kDropConnection;
    } else {
      throw BadRequest{"action needs code, delay_ms, hold or drop_connection"};
    }
    inj.count = static_cast<int>(Uint(req, "count", 1));
    c.Inject(inj);
    return {{"ok", true}};
  }
  if (cmd == "release") {
    c.ReleaseHeld();
    return {{"ok", true}};
  }
  if (cmd == "clear_injections") {
    c.ClearInjections();
    return {{"ok", true}};
  }
  if (cmd == "after_page") {
    std::vector<Write> writes;
    auto ws = req.value("writes", json::array());
    if (!ws.is_array()) throw BadRequest{"writes must be a list"};
    // All writes are parsed before AfterPage is called, so one bad element means that none of them
    // is armed.
    for (const auto& w : ws) writes.push_back(ParseWrite(w));
    c.AfterPage(static_cast<int>(Uint(req, "n", 0, true)), std::move(writes));
    return {{"ok", true}};
  }
  if (cmd == "history") {
    json changes = json::array();
    for (const auto& ch : c.History(Str(req, "prefix", false), Uint(req, "since", 0))) {
      changes.push_back({{"generation", ch.generation},
                         {"key", ch.key},
                         {"value", ch.value},
                         {"flags", ch.flags},
                         {"ttl", ch.ttl},
                         {"time_ns", ch.wall_time_ns}});
    }
    return {{"ok", true}, {"changes", changes}};
  }
  if (cmd == "requests") {
    json reqs = json::array();
    for (const auto& r : c.Requests()) {
      json items = json::array();
      for (const auto& it : r.items) {
        items.push_back({{"key", it.key},
                         {"value", it.value},
                         {"generation", it.generation},
                         {"ttl", it.ttl},
                         {"flags", it.flags}});
      }
      // The inner pair holds two numbers, so the JSON library builds the array [origin, val] from
      // it; pairs that begin with a string, as in the outer list, become object members.
      reqs.push_back({{"xid", {r.xid.origin, r.xid.val}},
                      {"op", r.op},
                      {"op_name", transport::OpName(r.op)},
                      {"flags", r.flags},
                      {"storage_generation", r.storage_generation},
                      {"max_size", r.max_size},
                      {"instance", r.instance},
                      {"items", items}});
    }
    return {{"ok", true}, {"requests", reqs}};
  }
  if (cmd == "clear_requests") {
    c.ClearRequests();
    return {{"ok", true}};
  }
  throw BadRequest{base::Sprintf("unknown command %q", cmd)};
}

}  // namespace

common::ControlHandler ControlHandlerFor(MdsCluster& cluster) {
  return [&cluster](const json& req) { return Handle(cluster, req); };
}

// Answers a line without any server or socket, which is how the tests use it. The handler made for
// the call holds just a reference to the cluster.
std::string HandleControlLine(MdsCluster& cluster, const std::string& line) {
  return common::HandleControlLine(ControlHandlerFor(cluster), line);
}

}  // namespace standin::mds
