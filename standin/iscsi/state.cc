/*
 * Turns one node's initiator state to and from JSON, looks a portal up in the shared map, and
 * formats the disk list. StateToJson writes the keys StateFromJson reads, so a field added to one
 * has to be added to the other or it is lost on the next load. Reading reports failure in the
 * error half of the Result.
 */
#include "standin/iscsi/state.h"

#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "base/strings.h"
#include "standin/common/paths.h"

namespace standin::iscsi {

using json = nlohmann::json;

std::string StatePath(std::string_view root) {
  return common::ToolDir(root, "iscsi") + "/state.json";
}

base::Result<State> StateFromJson(const json& j) {
  State s;
  if (j.is_null()) return {s, nullptr};
  try {
    s.next_sid = j.at("next_sid").get<int>();
    for (const auto& r : j.at("records")) {
      // A record without auth settings loads with method "None" and an empty user and password; a
      // missing wwn, portal or tag throws into the catch below.
      s.records.push_back({r.at("wwn").get<std::string>(), r.at("portal").get<std::string>(),
                           r.at("tag").get<int>(), r.value("authmethod", "None"),
                           r.value("username", ""), r.value("password", "")});
    }
    for (const auto& x : j.at("sessions")) {
      s.sessions.push_back({x.at("sid").get<int>(), x.at("portal").get<std::string>(),
                            x.at("tag").get<int>(), x.at("wwn").get<std::string>(),
                            x.at("luns").get<std::vector<int>>()});
    }
  } catch (const json::exception& e) {
    // Whatever was read before the failure is dropped, so the caller gets an empty state, not half
    // of one.
    return {State{}, base::Errorf("bad state: %s", e.what())};
  }
  return {s, nullptr};
}

json StateToJson(const State& s) {
  json records = json::array();
  for (const auto& r : s.records) {
    records.push_back({{"wwn", r.wwn},
                       {"portal", r.portal},
                       {"tag", r.tag},
                       {"authmethod", r.authmethod},
                       {"username", r.username},
                       {"password", r.password}});
  }
  json sessions = json::array();
  for (const auto& x : s.sessions) {
    sessions.push_back(
        {{"sid", x.sid}, {"portal", x.portal}, {"tag", x.tag}, {"wwn", x.wwn}, {"luns", x.luns}});
  }
  return {{"next_sid", s.next_sid}, {"records", records}, {"sessions", sessions}};
}

base::Result<std::string> KernelOf(std::string_view shared_dir, std::string_view portal) {
  const std::string path = std::string(shared_dir) + "/portals";
  std::ifstream in(path);
  if (!in) return {"", nullptr};
  std::string line;
  while (std::getline(in, line)) {
    const auto f = base::Fields(line);
    // The first matching line wins; a line without exactly three fields is skipped.
    if (f.size() == 3 && f[0] == portal) return {f[2], nullptr};
  }
  return {"", nullptr};
}

std::string DiskLines(const State& s) {
  std::string out;
  for (const auto& x : s.sessions) {
    for (int lun : x.luns) {
      // Sid 3, LUN 0 and tag 26 give "[13:0:0:0] disk", then the wwn with ",t,0x1a", then
      // /dev/standin/sd3_0.
      out += base::Sprintf("[%d:0:0:%d] disk %s,t,0x%x /dev/standin/sd%d_%d\n", 10 + x.sid, lun,
                           x.wwn, x.tag, x.sid, lun);
    }
  }
  return out;
}

}  // namespace standin::iscsi
