// Test fixture pieces: an in-process metadata service and wire-level request helpers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "standin/mds/cluster.h"
#include "standin/transport/client.h"
#include "standin/transport/wire.h"

namespace standin::mds::testing {

struct Reply {
  uint32_t code = 0;
  transport::KvMessage msg;
};

inline transport::KvMessage Request(transport::Op op, std::vector<transport::KvItem> items,
                                    uint32_t flags = 0, uint64_t storage_generation = 0,
                                    uint32_t max_size = 0) {
  transport::KvMessage m;
  m.op = static_cast<uint32_t>(op);
  m.flags = flags;
  m.storage_generation = storage_generation;
  m.max_size = max_size;
  m.items = std::move(items);
  return m;
}

inline Reply Decode(const base::Result<std::vector<uint8_t>>& r) {
  Reply out;
  if (r.err) {
    out.code = transport::CodeOf(r.err);
    return out;
  }
  auto [msg, err] = transport::DecodeKv(r.value);
  if (err) {
    out.code = transport::CodeOf(err);
    return out;
  }
  out.msg = std::move(msg);
  return out;
}

inline Reply Send(transport::Client& c, const transport::KvMessage& m) {
  return Decode(c.Call(transport::EncodeKv(m)));
}

// A started client; pinned to `target` when given, else following the master from `addresses`.
inline std::unique_ptr<transport::Client> NewClient(const MdsCluster& cluster,
                                                    std::vector<std::string> addresses,
                                                    const std::string& target = "") {
  transport::ClientOptions o;
  o.cluster_name = cluster.cluster_name();
  o.addresses = std::move(addresses);
  o.target = target;
  o.host_id = 0x1234;
  // Requests wait for the connection this long; only a broken test reaches it, a loaded
  // machine must not.
  o.connect_timeout = std::chrono::seconds(30);
  auto c = std::make_unique<transport::Client>(o);
  c->Start();
  return c;
}

}  // namespace standin::mds::testing
