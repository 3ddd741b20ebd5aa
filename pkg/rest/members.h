// The addresses of the cluster's members that the daemons learn from the node-info records they
// watch (the published manager, each node's published address): at the connection bound the
// server serves a new connection of theirs whatever other peers do, and sheds others first.
// Owned by the daemon, handed to the server in ServerOptions::members; any task may update it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace rest {

class ClusterMembers {
 public:
  using Addresses = std::set<std::string>;

  // The address of `who` (a node id): "ip:port", "[v6]:port" or a bare IP; empty, or no IP
  // address, forgets it.
  void Set(const std::string& who, std::string_view addr) ORV_EXCLUDES(mu_);
  // The members' addresses as the server names a peer (IPv4 mapped into IPv6 as a.b.c.d).
  std::shared_ptr<const Addresses> Snapshot() const ORV_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::string> by_who_ ORV_GUARDED_BY(mu_);
  std::shared_ptr<const Addresses> addresses_ ORV_GUARDED_BY(mu_) =
      std::make_shared<const Addresses>();
};

}  // namespace rest
