// The stand-in metadata service: one shared store presented by several metadata-server instances,
// each on its own loopback port, one of them master. Runs in-process on its own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "standin/mds/store.h"
#include "standin/transport/wire.h"

namespace standin::mds {

struct InstanceConfig {
  uint64_t id = 0;
  std::string name;     // alphanumeric
  std::string host_id;  // 16 lower-case hex digits
  std::string listen = "127.0.0.1:0";
};

struct Settings {
  std::chrono::milliseconds watch_wait{5000};  // a blocking watch cycle without news ends in 13
  uint32_t page_items = 0;                     // items per read page, 0 = no count limit
  uint32_t max_reply = 0;                      // reply size limit in bytes, 0 = max_msg_size
  std::chrono::milliseconds hello_delay{0};
  RefuseMode refuse_mode = RefuseMode::kError;
  bool compact_on_master_change = false;
};

struct ClusterOptions {
  std::string cluster_name = "c1";
  std::vector<InstanceConfig> instances;  // empty: one instance "mds1"
  uint64_t master_id = 0;                 // 0: the first instance
  uint32_t max_msg_size = transport::kDefaultMaxMsgSize;
  // The store clock then moves only by AdvanceClock; TTL expiry becomes deterministic.
  bool virtual_clock = false;
  std::chrono::milliseconds sweep_period{100};
  Settings settings;
  // Bytes of answers a connection may have waiting for its peer to read; one more ends the
  // connection, so that a client that stopped reading delays nobody else.
  size_t out_queue_bytes = 16 << 20;
  // A peer that takes no byte of an answer for this long is dropped.
  std::chrono::milliseconds write_stall{5000};
  // Times the pauses of an accept loop out of descriptors; the system clock when null. Not owned.
  base::Clock* clock = nullptr;
  // Takes a connection off a listening socket (-1 and errno on failure); accept4 when empty.
  // Tests inject failures here.
  std::function<int(int listen_fd)> accept;
};

// Requests matching all given fields are handled by the action, `count` times.
struct Injection {
  std::optional<uint32_t> op;
  std::optional<std::string> key_prefix;  // of the first item's key
  std::optional<uint64_t> instance;
  enum class Action { kCode, kDelay, kHold, kDropConnection } action = Action::kCode;
  uint32_t code = 0;
  std::chrono::milliseconds delay{0};
  int count = 1;
};

// A write applied directly to the store (control interface, after_page hook).
struct Write {
  std::string key;
  std::string value;
  uint64_t ttl = 0;
  uint32_t flags = 0;
  bool del = false;
};

struct RequestRecord {
  transport::RpcXid xid{0, 0};
  uint32_t op = 0;
  uint32_t flags = 0;
  uint64_t storage_generation = 0;
  uint32_t max_size = 0;
  std::vector<transport::KvItem> items;
  uint64_t instance = 0;
};

struct InstanceStatus {
  uint64_t id = 0;
  std::string name, host_id, address;
  bool up = false;
  bool master = false;
  size_t connections = 0;
};

struct Status {
  uint64_t generation = 0;
  uint64_t floor = 0;
  uint64_t master = 0;
  std::vector<InstanceStatus> instances;
  size_t connections = 0;
};

class MdsCluster {
 public:
  explicit MdsCluster(ClusterOptions options);
  ~MdsCluster();  // Stop
  MdsCluster(const MdsCluster&) = delete;
  MdsCluster& operator=(const MdsCluster&) = delete;

  // Binds every instance, writes the status keys, starts serving.
  base::Error Start();
  // Closes every listener and connection and joins every thread. Idempotent.
  void Stop();

  const std::string& cluster_name() const;
  // "127.0.0.1:<port>" of an instance; empty for an unknown id.
  std::string Address(uint64_t id) const;
  std::vector<std::string> Addresses() const;
  std::vector<uint64_t> InstanceIds() const;
  Status GetStatus() const;

  // Direct store access (fixtures), bypassing the wire; watchers see these changes.
  base::Result<uint64_t> Put(const Write& write);
  base::Result<KvItem> Get(const std::string& key) const;
  base::Result<uint64_t> Delete(const std::string& key);
  std::vector<Entry> Dump(const std::string& prefix) const;

  // Rewrites "_/cluster/master", answers 200 to pending StrictlyMaster cycles on the old master,
  // closes its unpinned clients' connections, expires ExpireOnMasterChange keys.
  base::Error SetMaster(uint64_t id);
  base::Error MdsDown(uint64_t id);
  base::Error MdsUp(uint64_t id);
  base::Error Expire(const std::string& key);
  // Moves the store clock on and runs the expiry sweep.
  void AdvanceClock(std::chrono::milliseconds d);
  void Compact();

  Settings GetSettings() const;
  void Set(const Settings& settings);
  void Inject(const Injection& injection);
  void ClearInjections();
  // Lets every held request go on to be served.
  void ReleaseHeld();
  // Applies the writes right after page n (1-based) of the next paged read has been served.
  void AfterPage(int n, std::vector<Write> writes);

  std::vector<Change> History(const std::string& prefix, uint64_t since) const;
  std::vector<RequestRecord> Requests() const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin::mds
