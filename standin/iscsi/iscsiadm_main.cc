// iscsiadm: the node's iSCSI initiator, as far as the monitor drives it. A login reaches the other
// node's kernel target through its emulator's control line, found by the portal in the shared
// portals map; the session shows in this node's "/sys/class/iscsi_session" and, with its LUNs,
// in lsscsi.
//
//   iscsiadm -m node -o new -T WWN -p ADDR:PORT,TAG
//   iscsiadm -m node -o delete -T WWN
//   iscsiadm -m node -T WWN [-p ADDR:PORT] -o update -n node.session.auth.NAME -v VALUE ...
//   iscsiadm -m node -T WWN -p ADDR:PORT -l
//   iscsiadm -m session
//   iscsiadm -m session -r SID -R | -u
//
// The auth settings of a record are authmethod (None or CHAP), username and password; a login
// offers CHAP with them when the method is CHAP, and the other node's kernel decides.
//
// Exit 21 for no records or no sessions, 15 for a session that exists, 24 for a login the target
// refused for its credentials, 2 for a usage error, 1 for anything else refused.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "standin/common/control.h"
#include "standin/common/state.h"
#include "standin/common/tool.h"
#include "standin/iscsi/state.h"

namespace {

using json = nlohmann::json;
using standin::common::Tool;
using standin::iscsi::Record;
using standin::iscsi::SessionRecord;
using standin::iscsi::State;

constexpr int kNoObjects = 21;
constexpr int kSessionExists = 15;
constexpr int kAuthFailed = 24;

struct Refused {
  int code;
  std::string what;
};

struct Args {
  std::string mode, op, target, portal, sid;
  bool login = false, logout = false, rescan = false;
  // -n NAME -v VALUE, in order.
  std::vector<std::pair<std::string, std::string>> settings;
};

std::optional<Args> Parse(const std::vector<std::string>& argv) {
  static const std::map<std::string, std::string> kValued = {
      {"-m", "mode"},   {"--mode", "mode"},         {"-o", "op"},     {"--op", "op"},
      {"-T", "target"}, {"--targetname", "target"}, {"-p", "portal"}, {"--portal", "portal"},
      {"-r", "sid"},    {"--sid", "sid"},           {"-n", "name"},   {"--name", "name"},
      {"-v", "value"},  {"--value", "value"}};
  Args a;
  std::optional<std::string> name;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& x = argv[i];
    if (x == "-l" || x == "--login") {
      a.login = true;
    } else if (x == "-u" || x == "--logout") {
      a.logout = true;
    } else if (x == "-R" || x == "--rescan") {
      a.rescan = true;
    } else if (auto it = kValued.find(x); it != kValued.end() && i + 1 < argv.size()) {
      const std::string& v = argv[++i];
      if (it->second == "mode") a.mode = v;
      if (it->second == "op") a.op = v;
      if (it->second == "target") a.target = v;
      if (it->second == "portal") a.portal = v;
      if (it->second == "sid") a.sid = v;
      if (it->second == "name") name = v;
      if (it->second == "value") {
        if (!name) return std::nullopt;
        a.settings.emplace_back(*name, v);
        name.reset();
      }
    } else {
      return std::nullopt;
    }
  }
  if (name) return std::nullopt;  // a name without its value
  return a;
}

// "addr:port" with a numeric port; the address may be an IPv6 one in brackets.
bool ValidPortal(const std::string& p) {
  const size_t colon = p.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  auto [port, err] = base::ParseUint(p.substr(colon + 1), 10, 16);
  return err == nullptr && port > 0;
}

// "addr:port,tag".
std::optional<std::pair<std::string, int>> PortalAndTag(const std::string& p) {
  const size_t comma = p.rfind(',');
  if (comma == std::string::npos) return std::nullopt;
  auto [tag, err] = base::ParseUint(p.substr(comma + 1), 10, 16);
  std::string portal = p.substr(0, comma);
  if (err || tag == 0 || !ValidPortal(portal)) return std::nullopt;
  return std::make_pair(portal, static_cast<int>(tag));
}

// The other node's kernel behind a portal.
class Kernel {
 public:
  static Kernel Of(const Tool& t, const std::string& portal) {
    auto [sock, err] = standin::iscsi::KernelOf(t.Shared(), portal);
    if (err) throw Refused{1, base::ErrText(err)};
    if (sock.empty()) throw Refused{1, "no route to portal " + portal};
    auto [c, derr] = standin::common::ControlClient::Dial(sock);
    if (derr) throw Refused{1, "cannot reach portal " + portal + ": " + base::ErrText(derr)};
    return Kernel(std::move(c));
  }
  json Call(const json& req) {
    auto [answer, err] = client_->Call(req);
    if (err) throw Refused{1, base::Sprintf("%s: %v", req.value("cmd", ""), err)};
    return answer;
  }

 private:
  explicit Kernel(std::unique_ptr<standin::common::ControlClient> c) : client_(std::move(c)) {}
  std::unique_ptr<standin::common::ControlClient> client_;
};

std::string ClassDir(const Tool& t, int sid) {
  return t.Path("/sys/class/iscsi_session") + "/session" + std::to_string(sid);
}

void RemoveClassDir(const Tool& t, int sid) {
  std::error_code ec;
  std::filesystem::remove_all(ClassDir(t, sid), ec);
}

std::string Describe(const SessionRecord& s) {
  return base::Sprintf("[sid: %d, target: %s, portal: %s]", s.sid, s.wwn, s.portal);
}

// Runs change over the state under its lock; the state is written back unless change threw.
// A Refused thrown after `keep` was set still writes the state.
template <class F>
void WithState(const Tool& t, F&& change) {
  std::optional<Refused> refused;
  if (auto err = standin::common::MakeDirs(standin::common::ToolDir(t.root(), "iscsi"))) {
    throw Refused{1, base::ErrText(err)};
  }
  auto err = standin::common::UpdateJsonFile(standin::iscsi::StatePath(t.root()), [&](json& j) {
    auto [s, perr] = standin::iscsi::StateFromJson(j);
    if (perr) return perr;
    bool keep = false;
    try {
      change(s, keep);
    } catch (const Refused& r) {
      refused = r;
      if (!keep) return base::NewError("refused");
    }
    j = standin::iscsi::StateToJson(s);
    return base::Error(nullptr);
  });
  // Records may hold a CHAP password: only root reads them, as open-iscsi's node files.
  ::chmod(standin::iscsi::StatePath(t.root()).c_str(), 0600);
  if (refused) throw *refused;
  if (err) throw Refused{1, base::ErrText(err)};
}

void NewRecord(const Tool& t, const Args& a) {
  auto pt = PortalAndTag(a.portal);
  if (a.target.empty() || !pt) throw Refused{1, "invalid portal " + base::Quote(a.portal)};
  WithState(t, [&](State& s, bool&) {
    std::erase_if(s.records,
                  [&](const Record& r) { return r.wwn == a.target && r.portal == pt->first; });
    s.records.push_back({a.target, pt->first, pt->second});
  });
  std::cout << "New iSCSI node [tcp:[hw=,ip=,net_if=,iscsi_if=default] " << pt->first << ","
            << pt->second << " " << a.target << "] added\n";
}

void DeleteRecords(const Tool& t, const Args& a) {
  WithState(t, [&](State& s, bool&) {
    if (std::erase_if(s.records, [&](const Record& r) { return r.wwn == a.target; }) == 0) {
      throw Refused{kNoObjects, "No records found"};
    }
  });
}

void UpdateRecords(const Tool& t, const Args& a) {
  std::string portal = a.portal;
  if (auto pt = PortalAndTag(portal)) portal = pt->first;
  WithState(t, [&](State& s, bool&) {
    int found = 0;
    for (Record& r : s.records) {
      if (r.wwn != a.target || (!portal.empty() && r.portal != portal)) continue;
      ++found;
      for (const auto& [name, value] : a.settings) {
        if (name == "node.session.auth.authmethod" && (value == "None" || value == "CHAP")) {
          r.authmethod = value;
        } else if (name == "node.session.auth.username") {
          r.username = value;
        } else if (name == "node.session.auth.password") {
          r.password = value;
        } else {
          // The value is not quoted: it may be a secret.
          throw Refused{1, "Cannot modify " + name + ". Invalid param name or value."};
        }
      }
    }
    if (found == 0) throw Refused{kNoObjects, "No records found"};
  });
}

void Login(const Tool& t, const Args& a) {
  std::string portal = a.portal;
  if (auto pt = PortalAndTag(portal)) portal = pt->first;
  auto [node, nerr] = standin::common::ReadNodeInfo(t.root());
  if (nerr) throw Refused{1, base::ErrText(nerr)};
  if (node.initiator.empty()) throw Refused{1, "no initiator name in node.json"};
  WithState(t, [&](State& s, bool&) {
    auto rec = std::find_if(s.records.begin(), s.records.end(), [&](const Record& r) {
      return r.wwn == a.target && r.portal == portal;
    });
    if (rec == s.records.end()) throw Refused{kNoObjects, "No records found"};
    for (const auto& x : s.sessions) {
      if (x.wwn == a.target && x.portal == portal) {
        throw Refused{kSessionExists, "default: 1 session requested, but 1 already present."};
      }
    }
    Kernel k = Kernel::Of(t, portal);
    json login = {
        {"cmd", "login"}, {"target", a.target}, {"initiator", node.initiator}, {"ip", node.addr}};
    // As open-iscsi: CHAP is offered only when the record's method says so.
    if (rec->authmethod == "CHAP") {
      login["user"] = rec->username;
      login["secret"] = rec->password;
    }
    const json answer = k.Call(login);
    if (answer.contains("refused")) {
      const std::string why = answer.value("refused", "");
      throw Refused{why == "authorization failure" ? kAuthFailed : 1,
                    base::Sprintf("Could not login to [iface: default, target: %s, portal: %s]: %s",
                                  a.target, portal, why)};
    }
    SessionRecord x{s.next_sid, portal, rec->tag, a.target,
                    answer.value("luns", std::vector<int>{})};
    const std::string dir = ClassDir(t, x.sid);
    if (auto err = standin::common::MakeDirs(dir)) {
      // The login is refused whole: the other side forgets the session again.
      try {
        k.Call({{"cmd", "del_session"}, {"target", a.target}, {"initiator", node.initiator}});
      } catch (const Refused&) {
      }
      throw Refused{1, base::ErrText(err)};
    }
    std::ofstream(dir + "/targetname") << x.wwn << "\n";
    ++s.next_sid;
    s.sessions.push_back(std::move(x));
    std::cout << "Logging in to [iface: default, target: " << a.target << ", portal: " << portal
              << "]\nLogin to [iface: default, target: " << a.target << ", portal: " << portal
              << "] successful.\n";
  });
}

void ListSessions(const Tool& t) {
  auto [j, err] = standin::common::ReadJsonFile(standin::iscsi::StatePath(t.root()));
  if (err) throw Refused{1, base::ErrText(err)};
  auto [s, perr] = standin::iscsi::StateFromJson(j);
  if (perr) throw Refused{1, base::ErrText(perr)};
  if (s.sessions.empty()) throw Refused{kNoObjects, "No active sessions."};
  for (const auto& x : s.sessions) {
    std::cout << base::Sprintf("tcp: [%d] %s,%d %s (non-flash)\n", x.sid, x.portal, x.tag, x.wwn);
  }
}

std::string Initiator(const Tool& t) {
  auto [node, err] = standin::common::ReadNodeInfo(t.root());
  if (err) throw Refused{1, base::ErrText(err)};
  return node.initiator;
}

void OnSession(const Tool& t, const Args& a) {
  auto [sid, serr] = base::ParseInt(a.sid, 10, 32);
  if (serr) throw Refused{1, "invalid session id " + base::Quote(a.sid)};
  WithState(t, [&](State& s, bool& keep) {
    auto it = std::find_if(s.sessions.begin(), s.sessions.end(),
                           [&](const SessionRecord& x) { return x.sid == sid; });
    if (it == s.sessions.end()) throw Refused{kNoObjects, "No session found."};
    if (a.logout) {
      // The session ends here whatever the other side says: it may be gone already.
      try {
        Kernel::Of(t, it->portal)
            .Call({{"cmd", "del_session"}, {"target", it->wwn}, {"initiator", Initiator(t)}});
      } catch (const Refused&) {
      }
      const std::string what = Describe(*it);
      RemoveClassDir(t, it->sid);
      s.sessions.erase(it);
      std::cout << "Logging out of session " << what << "\nLogout of " << what << " successful.\n";
      return;
    }
    const json info = Kernel::Of(t, it->portal).Call({{"cmd", "target_info"}, {"target", it->wwn}});
    if (info.value("exists", false) != true) {
      // The kernel drops a session whose target vanished at the next failed rescan.
      RemoveClassDir(t, it->sid);
      const std::string wwn = it->wwn;
      s.sessions.erase(it);
      keep = true;
      throw Refused{1, "rescan of session " + a.sid + ": target " + wwn + " is gone"};
    }
    it->luns = info.value("luns", std::vector<int>{});
    std::cout << "Rescanning session " << Describe(*it) << "\n";
  });
}

int Run(Tool& t) {
  auto a = Parse(t.args());
  if (!a) return t.Usage("unknown arguments");
  try {
    if (a->mode == "node") {
      if (a->target.empty()) return t.Usage("-T is required");
      if (a->op == "new" && !a->login) {
        NewRecord(t, *a);
      } else if (a->op == "delete" && !a->login) {
        DeleteRecords(t, *a);
      } else if (a->op == "update" && !a->login && !a->settings.empty()) {
        UpdateRecords(t, *a);
      } else if (a->op.empty() && a->login && !a->portal.empty()) {
        Login(t, *a);
      } else {
        return t.Usage("unsupported node operation");
      }
    } else if (a->mode == "session") {
      if (a->sid.empty() && !a->login && !a->logout && !a->rescan) {
        ListSessions(t);
      } else if (!a->sid.empty() && (a->logout != a->rescan)) {
        OnSession(t, *a);
      } else {
        return t.Usage("unsupported session operation");
      }
    } else {
      return t.Usage("unsupported mode " + base::Quote(a->mode));
    }
  } catch (const Refused& r) {
    return t.Fail(r.code, r.what);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::common::ToolMain("iscsiadm", argc, argv, Run); }
