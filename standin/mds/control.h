// Control line of the stand-in metadata service: one JSON object per line in, one JSON line out.
//
//   {"cmd":"status"}  {"cmd":"put","key":k,"value":v,"ttl":s,"flags":f}  {"cmd":"get","key":k}
//   {"cmd":"delete","key":k}  {"cmd":"dump","prefix":p}  {"cmd":"set_master","id":n}
//   {"cmd":"mds_down","id":n}  {"cmd":"mds_up","id":n}  {"cmd":"expire","key":k}
//   {"cmd":"advance_clock","ms":n}  {"cmd":"compact"}
//   {"cmd":"set","watch_wait_ms":n,"page_items":n,"max_reply":n,"hello_delay_ms":n,
//    "refuse_mode":"error"|"gen0","compact_on_master_change":b}
//   {"cmd":"inject","match":{"op":n,"key_prefix":p,"instance":n},
//    "action":{"code":n}|{"delay_ms":n}|{"hold":true}|{"drop_connection":true},"count":n}
//   {"cmd":"release"}  {"cmd":"clear_injections"}
//   {"cmd":"after_page","n":n,"writes":[{"key":k,"value":v,"ttl":s,"delete":b}]}
//   {"cmd":"history","prefix":p,"since":g}  {"cmd":"requests"}  {"cmd":"clear_requests"}
//
// Answers carry "ok": true and the command's fields, or "ok": false and "error". Keys and values
// are JSON strings (bytes; NUL as \u0000). The line is served by standin::common::ControlServer.
#pragma once

#include <string>

#include "standin/common/control.h"
#include "standin/mds/cluster.h"

namespace standin::mds {

// The handler of the control line; the cluster must outlive it.
common::ControlHandler ControlHandlerFor(MdsCluster& cluster);

// Answers one control line.
std::string HandleControlLine(MdsCluster& cluster, const std::string& line);

}  // namespace standin::mds
