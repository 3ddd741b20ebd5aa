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
// are JSON strings (bytes; NUL as \u0000).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "standin/mds/cluster.h"

namespace standin::mds {

// Answers one control line.
std::string HandleControlLine(MdsCluster& cluster, const std::string& line);

// Serves the control line on a Unix socket path or a loopback TCP port ("port" or "host:port").
class ControlServer {
 public:
  explicit ControlServer(MdsCluster& cluster) : cluster_(cluster) {}
  ~ControlServer();  // Stop
  base::Error Start(const std::string& where);
  void Stop();
  // "unix:<path>" or "host:port".
  const std::string& address() const { return address_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  MdsCluster& cluster_;
  std::string address_;
  std::string unix_path_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> conn_threads_;
  std::vector<int> conn_fds_;
  std::atomic<bool> stopping_{false};
};

}  // namespace standin::mds
