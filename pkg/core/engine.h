// The cluster session: the node's host id, its settings, the connection to the storage cluster
// and the key-value verbs every stored record goes through.
//
//   auto eng = core::NewEngine("orvane-target-monitor.log");  // ends the process on failure
//   if (auto err = eng->Start()) ...
//   if (auto err = eng->Put(record)) ...                      // record is Synced on success
//   eng->Stop();                                              // after every watch was stopped
//
// Verbs may be called from several tasks at once; a record handed to a verb belongs to the verb
// for the call. Start2 and Stop are ordered by the caller against every other use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "dwex_io/rpc/rpc.h"
#include "dwex_io/types/types.h"
#include "kvstore/kvstore.h"
#include "pkg/core/config.h"
#include "pkg/core/kver.h"
#include "pkg/core/target.h"

namespace dwex_io::event_loop {
class EvtLoop;
}

namespace core {

// The kernel target subsystem: "SCST" or "TCM".
using TargetSubsystem = std::string;
inline constexpr std::string_view SubsystemSCST = "SCST";
inline constexpr std::string_view SubsystemTCM = "TCM";

// Selects records for the multi-key verbs; with no flag every record is selected, with several a
// record is selected when any flag selects it.
enum FilterFlag : int {
  FilterDirty = 0,    // records in state Dirty
  FilterDeleted = 1,  // records in state Deleted
};

inline constexpr std::string_view kDefaultLogFileName = "orvane-target.log";
inline constexpr std::string_view kProcMounts = "/proc/mounts";

struct EngineOptions {
  std::string host_id_file{dwex_io::types::kHostIdFile};
  std::string config_file{kConfigFile};
  // Options of the clients each start creates.
  dwex_io::rpc::MDSClientOptions mds;
  kvstore::ClientOptions kv;
};

class Engine {
 public:
  // An unconnected session over a loaded host id and settings (NewEngine loads them).
  Engine(dwex_io::types::NodeId node_id, core::Config config, EngineOptions options = {});
  // Stop.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  dwex_io::types::NodeId NodeId;
  core::Config Config;

  // Connects to the metadata service of ClusterName; mds_addr ("host:port", host names
  // resolved) pins the connection to one server. A failure releases what the start created.
  // The end of ctx ends the session's calls as Stop does (a daemon's start-up that is asked to
  // stop): the calls in flight and every later one fail with ctx's error until Stop.
  base::Error Start2(const std::string& mds_addr, const base::Context& ctx = base::Background());
  base::Error Start() { return Start2(""); }
  // Ends the calls in flight (their contexts are cancelled) and waits for them, then closes the
  // key-value and metadata-service clients and ends the event loop; later calls fail with "TCM
  // Engine: not connected". Callers stop their watches first. Nothing happens on a session that
  // is not started.
  void Stop();
  bool IsStarted() const;
  // The session's context ended: Stop, or the end of the context Start2 was given (a stop
  // signal while the daemon starts). Its watches then end with the context's error.
  bool SessionEnded() const;

  // Conditional on the record's generation, or create-only for a record never stored.
  base::Error Put(KVer& item);
  // Put for a writer that expects to lose to another: a record changed or gone meanwhile (15, an
  // outdated generation, or 12), or made meanwhile by another create-only write (11), is left to
  // the caller to log; other failures are logged as Put's.
  base::Error TryPut(KVer& item);
  // Unconditional: the generation is cleared first.
  base::Error Replace(KVer& item);
  base::Error PutRaw(std::string_view key, std::string_view value);
  // Unconditional, with the record's time to live.
  base::Error PutWithTTL(KVer& item);
  // Renews the time to live, conditional on the generation; only the generation changes.
  base::Error KeepAlive(KVer& item);
  // One all-or-nothing write of the selected records; nothing selected sends nothing.
  base::Error MultiPut(std::span<KVer* const> items, const std::vector<FilterFlag>& flags = {});
  // One all-or-nothing delete of the selected records, each conditional on its generation.
  base::Error MultiDelete(std::span<KVer* const> items, const std::vector<FilterFlag>& flags = {});
  base::Error Get(KVer& item);
  base::Error GetWithContext(const base::Context& ctx, KVer& item);
  base::Result<std::string> GetRaw(std::string_view key);
  // Every key under the prefix, read in as many replies as it takes, sorted by key.
  base::Result<kvstore::KVList> GetWithPrefix(std::string_view prefix);
  // The same, with the storage generation the listing is consistent at.
  base::Result<kvstore::GetResponse> ReadPrefix(std::string_view prefix);
  // Conditional on the record's generation. A failure is the store's error itself (its code:
  // 12 for a missing key, 15 for an outdated generation).
  base::Error Delete(KVer& item);
  // Every key under the prefix in one all-or-nothing delete, each conditional on the generation
  // it was read with; too many keys for one message fail with kvstore::ErrMsgTooBig.
  base::Error DeleteWithPrefix(std::string_view prefix);
  // Full read of the prefix from the master, then a watch of later changes. The watch's
  // transient errors are logged and retried by the key-value client. With an end: every key
  // from `prefix` up to (not including) `end` instead. `extra` options go with the request.
  kvstore::GetFullAndWatchResult GetFullAndWatch(std::string_view prefix, std::string_view end = {},
                                                 const kvstore::OpOpts& extra = {});
  // Decodes the record's key (and every key it prefixes) into item until pred holds. Deleted or
  // expired pairs are skipped. A context that has ended returns its error unchanged, also when
  // the predicate holds at the same time.
  base::Error WatchUntil(const base::Context& ctx, KVer& item,
                         const std::function<bool(KVer&)>& pred);

  // 16 lower-case hexadecimal digits.
  std::string GetNodeId() const;
  base::Result<std::string> GetLocalAddr() const;
  // Null unless started. Its calls are not waited for by Stop: the caller orders them.
  kvstore::Client* GetClient() const { return kv_.get(); }
  // Ends the process on a value other than "TCM" and "SCST".
  TargetSubsystem GetSubsystem() const;
  uint64_t GetBlockCacheSize() const { return static_cast<uint64_t>(Config.BlockCacheSize); }
  base::Result<Portal> GetRedirectPortal() const;
  // The storage library's level and the program log's level.
  void SetLogLevel(int64_t level);
  // A start-up failure that concerns the cluster, naming it and where it is set, for a reader
  // on a terminal: "<what> cluster "c1" (ClusterName in <file>); error: <err>", or "... cluster ""
  // (ClusterName is empty in <file>) ...". Its code is err's.
  base::Error ClusterError(base::Error err, std::string_view what) const;
  // The same for a failure to reach the cluster, adding where the storage library takes its
  // metadata servers from when the library says: "(ClusterName in <file>; metadata servers
  // <host:port ...> from <list>)", or that the list is missing, names no server or holds a line
  // that is no address.
  base::Error ClusterConnectError(base::Error err, std::string_view what) const;

  // Sends the program log to LogPath/log_file (default "orvane-target.log"), making LogPath when
  // missing; where the file cannot be opened the log stays on standard error and says so.
  void OpenLogFile(std::string_view log_file);

 private:
  // A verb's hold on the clients, from its start to its return; see Stop.
  class Call;

  kvstore::GetFullAndWatchResult FullAndWatch(const Call& call, std::string_view prefix,
                                              std::string_view end = {},
                                              const kvstore::OpOpts& extra = {});
  base::Error PutItem(KVer& item, bool replace, bool log_lost_race = true);
  // Under the session's context when caller is null.
  base::Error GetItem(const base::Context* caller, KVer& item);
  void Release();
  base::Error ClusterErrorWith(base::Error err, std::string_view what, bool servers) const;

  EngineOptions options_;
  // Set while the clients below may be used; written by Start2 and Stop.
  mutable base::Mutex calls_mu_;
  base::CondVar calls_done_;
  bool connected_ ORV_GUARDED_BY(calls_mu_) = false;
  int calls_ ORV_GUARDED_BY(calls_mu_) = 0;
  // The context of calls without one of their own (and of the watches they open); Stop ends it.
  std::optional<base::ContextWithCancel> session_ ORV_GUARDED_BY(calls_mu_);
  // The contexts of calls made with the caller's context, derived from it; Stop ends them.
  std::map<uint64_t, base::CancelFunc> call_cancels_ ORV_GUARDED_BY(calls_mu_);
  uint64_t next_call_ ORV_GUARDED_BY(calls_mu_) = 0;
  std::unique_ptr<dwex_io::event_loop::EvtLoop> evl_;
  dwex_io::rpc::Engine eng_;
  std::unique_ptr<dwex_io::rpc::MDSClient> mds_;
  std::unique_ptr<kvstore::Client> kv_;
  std::shared_ptr<base::Chan<bool>> donech_;
  std::unique_ptr<base::Task> stop_task_;
};

// Loads the host id, reads the configuration file (installing its settings), opens the log file
// LogPath/log_file (default "orvane-target.log") and sets the log levels. Ends the process when
// the host id or the configuration cannot be read.
std::unique_ptr<Engine> NewEngine(std::string_view log_file = "", EngineOptions options = {});
// NewEngine without the log file: the program log stays on standard error until OpenLogFile. For
// the daemons, whose log file belongs to the instance that holds the node's lock: a second one,
// refused, must not write there.
std::unique_ptr<Engine> LoadEngine(EngineOptions options = {});

extern const base::Error ErrClusterNotMounted;

// The failure of a verb of a session that is not started (or stopped), anywhere in err's chain.
bool IsNotConnected(const base::Error& err);

// Why the host-id file at path gives no host id, in one line for standard error: the file
// cannot be read, is empty, or holds something other than 16 lower-case hexadecimal digits (and
// an optional newline); a file that looks right was refused by the storage library.
std::string DescribeHostIdFile(const std::string& path);

// The absolute path of a path relative to the mount point of the cluster's file system, found
// in the mount table; ErrClusterNotMounted when the table has no line of the cluster.
base::Result<std::string> ResolveAbsolute(std::string_view cluster_name, std::string_view path,
                                          std::string_view mounts_file = kProcMounts);

// Host and port of "host:port" ("[v6]:port" for a host with colons).
base::Result<Portal> ParsePortal(std::string_view hostport);

}  // namespace core
