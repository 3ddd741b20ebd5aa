// What the initiator stand-ins share: the node records and sessions of one node, kept in
// /var/lib/orvane-standin/iscsi/state.json, and how a portal leads to the other node's kernel.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace standin::iscsi {

struct Record {
  std::string wwn, portal;  // portal: "addr:port"
  int tag = 1;
  // The record's node.session.auth settings: a login offers CHAP with the user and password
  // when the method is "CHAP". The password is kept as the real tool keeps it, in the clear in a
  // file only root reads.
  std::string authmethod = "None";
  std::string username, password;
};

struct SessionRecord {
  int sid = 0;
  std::string portal;
  int tag = 1;
  std::string wwn;
  std::vector<int> luns;
};

struct State {
  int next_sid = 1;
  std::vector<Record> records;
  std::vector<SessionRecord> sessions;  // by sid
};

// <root>/var/lib/orvane-standin/iscsi/state.json.
std::string StatePath(std::string_view root);
// A missing state (null) is the empty one.
base::Result<State> StateFromJson(const nlohmann::json& j);
nlohmann::json StateToJson(const State& s);

// The control socket of the kernel behind a portal, from the lines "<addr>:<port> <node>
// <socket>" of the shared portals map; "" when the portal is not in it.
base::Result<std::string> KernelOf(std::string_view shared_dir, std::string_view portal);

// "lsscsi -t": per session and LUN "[<10+sid>:0:0:<lun>] disk <wwn>,t,0x<tag> <device>".
std::string DiskLines(const State& s);

}  // namespace standin::iscsi
