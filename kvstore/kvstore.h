// Client of the cluster's key-value store: every request is one metadata-service message of type
// 576, built and parsed here, sent through a MsgTransport (the metadata-service client in
// production, a scripted one in tests).
//
//   auto client = kvstore::NewClient(transport);
//   auto [put, err] = client->Put(ctx, "/tcm/a", "v", {kvstore::WithItemGeneration(gen)});
//   auto [got, err2] = client->GetFull(ctx, "/tcm/", {kvstore::WithPrefix()});
//   auto [ch, stop] = client->Watch(ctx, "/tcm/", {kvstore::WithPrefix()});
//   while (auto r = ch->Recv(); r.ok()) { ...; if (r.value->Closed) break; }
//
// Keys and values are byte strings (a key may hold NUL bytes).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {
class Task;
}

namespace kvstore {

// Operation codes; the values are the wire values.
enum Op : uint32_t {
  opPut = 1,
  opGet = 2,
  opKeepAlive = 3,
  opGetRange = 4,
  opWatchRange = 5,
  opDelete = 6,
};

// Message flags (bits).
using Flag = uint32_t;
inline constexpr Flag MoreData = 1;
inline constexpr Flag StrictlyMaster = 2;
inline constexpr Flag SkipEqual = 4;
inline constexpr Flag NonBlocking = 8;
inline constexpr Flag Transactional = 16;

// Item flags (bits).
using ItemFlag = uint32_t;
inline constexpr ItemFlag Expired = 1;
inline constexpr ItemFlag ExpireOnMasterChange = 2;
inline constexpr ItemFlag Deleted = 4;

// Message type of a key-value request.
inline constexpr int kKvStoreMsgType = 576;  // DWEX_MDS_KVSTORE_REQ

// One key with its data.
struct KV {
  std::string Key;
  std::string Value;
  uint64_t Generation = 0;
  ItemFlag Flags = 0;
  std::chrono::nanoseconds TTL{0};  // travels as whole seconds

  // Deep copy (the copy owns its bytes).
  KV Copy() const { return *this; }
  // A deletion or an expiry, as a watch or a full read with its history reports one.
  bool Gone() const { return (Flags & (Deleted | Expired)) != 0; }
  bool operator==(const KV&) const = default;
};

// Items are shared between a watch's state and the responses it hands out; nobody changes them.
using KVPtr = std::shared_ptr<const KV>;
using KVList = std::vector<KVPtr>;

struct GetResponse {
  uint64_t StorageGeneration = 0;
  KVList KVs;  // reply order; for reads and states: ascending byte order of the keys
  bool More = false;

  // Merges one item into a state sorted by key: replaces an item of the same key only when the
  // new one has a higher generation, inserts it otherwise. The item is shared, not copied.
  void Update(KVPtr kv);
  // The changes from this state to `newer` (see Diff below).
  KVList Diff(const GetResponse* newer) const;
  // Deep copy: every item copied.
  GetResponse Copy() const;
};

// Changes from `older` to `newer`, either of which may be absent: keys gone from `newer` come
// with Deleted (and Expired when they had a TTL) unless `older` already holds them deleted or
// expired, new and changed keys as copies of `newer`'s items; sorted by generation; a trailing
// deletion carries newer's StorageGeneration. Neither state is changed.
KVList Diff(const GetResponse* older, const GetResponse* newer);

struct WatchResponse {
  uint64_t StorageGeneration = 0;
  KVList KVs;
  bool Closed = false;  // the watch has ended; its last response
  base::Error Error;    // why it ended; null when it was stopped
};

struct PutResponse {
  uint64_t StorageGeneration = 0;
  uint64_t Generation = 0;
};
using DeleteResponse = PutResponse;
using KeepAliveResponse = PutResponse;

struct Item {
  std::string Key;
  uint64_t Generation = 0;
  bool operator==(const Item&) const = default;
};

struct MultiPutResponse {
  uint64_t StorageGeneration = 0;
  std::vector<Item> Items;  // reply order
};
using MultiDeleteResponse = MultiPutResponse;

// Receive side of a watch: capacity 1; the last response has Closed set, then the queue closes.
using WatchChan = std::shared_ptr<base::Chan<WatchResponse>>;
// Stops one watch; calling it again, or after the watch finished, does nothing.
using StopFunc = std::function<void()>;

// Turns the error of a failed watch cycle into null (retry after the delay) or an error (end the
// watch with it).
using ErrorHandler = std::function<base::Error(const base::Error&)>;

// The request being built; options change it in the order given.
struct OpCtx {
  Op op = opGet;
  std::string key;
  std::string val;  // value of a write, end key of a ranged request
  bool multi = false;
  Flag msgFlags = 0;
  ItemFlag itemFlags = 0;
  uint64_t storGen = 0;
  uint64_t itemGen = 0;
  uint64_t ttl = 0;  // whole seconds
  bool rangeReq = false;
  std::optional<std::string> contKey;
  bool getRanged = false;
  ErrorHandler watchHandleErrorFn;
  // Client side only: the watch's state keeps each key's generation, flags and time to live,
  // not its value.
  bool watchKeysOnly = false;
};

using OpOpt = std::function<void(OpCtx&)>;
using OpOpts = std::vector<OpOpt>;

OpOpt WithFlags(Flag f);
OpOpt WithItemFlags(ItemFlag f);
OpOpt WithStorageGeneration(uint64_t g);
OpOpt WithItemGeneration(uint64_t g);
OpOpt WithTTL(std::chrono::nanoseconds d);
// End key = the prefix end of the key as it stands when the option is applied.
OpOpt WithPrefix();
// Every key from the request's key up to (not including) end; empty end = no upper bound.
OpOpt WithRange(std::string end);
OpOpt WithFromKey();
OpOpt WithContinue(std::string key);
OpOpt WithGetRanged();
OpOpt WithErrorHandler(ErrorHandler fn);
// A watch whose state, the base of a re-read's difference, keeps no values: its caller decodes
// what it is handed and keeps that instead. A deletion the difference reports then comes
// without the key's last value (a deletion the store reports still carries it).
OpOpt WithKeysOnlyState();

// The end key of the range of every key that starts with `key`; empty when there is none.
std::string GetPrefix(std::string_view key);

// "kv: max message size exceeded".
extern const base::Error ErrMsgTooBig;

// One request message of the metadata service: one contiguous buffer holding the whole message,
// headers included. Destroying it releases it (exactly once).
class ReqMsg {
 public:
  virtual ~ReqMsg() = default;
  // The whole message from its first byte; the key-value header starts there.
  virtual std::span<uint8_t> Body() = 0;
  // Sends the request and waits for its outcome: null, a cluster error (dwexerr), or the
  // context's error.
  virtual base::Error Submit(const base::Context& ctx) = 0;
  // The whole reply after a successful Submit, from its first byte; valid until the message is
  // destroyed or submitted again.
  virtual std::span<const uint8_t> Response() = 0;
};

// What the client needs of the metadata-service client.
class MsgTransport {
 public:
  virtual ~MsgTransport() = default;
  // A message of `size` bytes, headers included; a cluster error (34 closing, 1 no memory) else.
  virtual base::Result<std::unique_ptr<ReqMsg>> AllocMsg(int type, int size) = 0;
  // The largest message the connection accepts, header included.
  virtual int MaxMsgSize() = 0;
  virtual base::Result<std::string> GetLocalAddr() = 0;
};

struct ClientOptions {
  base::Clock* clock = nullptr;  // SystemClock() when null
  std::chrono::nanoseconds closeSendErrTimeout = std::chrono::milliseconds(250);
  std::chrono::nanoseconds retry_delay_initial = std::chrono::milliseconds(10);
  std::chrono::nanoseconds retry_delay_max = std::chrono::seconds(10);
};

struct GetFullAndWatchResult {
  GetResponse Response;
  WatchChan Chan;
  StopFunc Stop;
  base::Error Err;
};

struct WatchResult {
  WatchChan Chan;
  StopFunc Stop;
};

class Client {
 public:
  // Use NewClient.
  Client(std::shared_ptr<MsgTransport> mds, ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops every watch and waits for their tasks.
  ~Client();

  base::Result<std::string> GetLocalAddr();
  // The largest message the connection takes, header included (multi-key writers split by it).
  int MaxMsgSize() { return mds_->MaxMsgSize(); }

  base::Result<PutResponse> Put(const base::Context& ctx, std::string_view key,
                                std::string_view value, const OpOpts& opts = {});
  // Put that only creates: an existing key gives ErrExists (70).
  base::Result<PutResponse> Create(const base::Context& ctx, std::string_view key,
                                   std::string_view value, const OpOpts& opts = {});
  // A missing single key gives ErrNotFound (8).
  base::Result<GetResponse> Get(const base::Context& ctx, std::string_view key,
                                const OpOpts& opts = {});
  base::Result<KeepAliveResponse> KeepAlive(const base::Context& ctx, std::string_view key,
                                            const OpOpts& opts = {});
  // A missing key gives ErrNotFound (8).
  base::Result<DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                      const OpOpts& opts = {});
  // A reply item with generation 0 (the store refused the write) gives
  // ErrMDSKVStoreGenOutdated (203) and no response.
  base::Result<MultiPutResponse> MultiPut(const base::Context& ctx, std::span<const KV> kvs,
                                          const OpOpts& opts = {});
  base::Result<MultiDeleteResponse> MultiDelete(const base::Context& ctx, std::span<const KV> kvs,
                                                const OpOpts& opts = {});

  // Every item of the key or range, read in as many pages as needed and made consistent.
  base::Result<GetResponse> GetFull(const base::Context& ctx, std::string_view key,
                                    const OpOpts& opts = {});
  // GetFull, and a watch of the changes after the returned state. The result's items are shared
  // with the watch's state (nobody changes an item), unless that state keeps keys only
  // (WithKeysOnlyState); its list is the caller's own.
  GetFullAndWatchResult GetFullAndWatch(const base::Context& ctx, std::string_view key,
                                        const OpOpts& opts = {});
  // The changes after the moment of the call.
  WatchResult Watch(const base::Context& ctx, std::string_view key, const OpOpts& opts = {});
  // Stops every watch and waits for each to finish, or for ctx to end (its error). The catch-up
  // of a full read in progress is stopped too (its read fails), without waiting.
  base::Error Close(const base::Context& ctx);

  // Internal, exposed for tests.
  struct UpdateResult {
    std::optional<GetResponse> state;
    KVList changes;
    base::Error err;
  };
  using StateUpdateFn = std::function<UpdateResult(const GetResponse* prev)>;
  StateUpdateFn MakeUpdateFn(const base::Context& ctx, std::string key, OpOpts opts);

 private:
  struct WatchState;
  struct WatchContext {
    base::CancelFunc cancel;
    std::shared_ptr<base::Event> done;
  };

  base::Result<GetResponse> GetPage(const base::Context& ctx, std::string_view key,
                                    const OpOpts& opts);
  base::Result<GetResponse> GetFullState(const base::Context& ctx, std::string_view key,
                                         const OpOpts& opts);
  base::Result<PutResponse> PutGen(const base::Context& ctx, Op op, std::string_view key,
                                   std::string_view value, const OpOpts& opts);
  base::Result<MultiPutResponse> Multi(const base::Context& ctx, Op op, std::span<const KV> kvs,
                                       const OpOpts& opts);
  WatchResult StartWatch(const base::Context& ctx, std::string key, OpOpts opts,
                         std::optional<GetResponse> state, uint64_t gen, StateUpdateFn update,
                         bool registered);
  void RunWatch(const std::shared_ptr<WatchState>& w);
  base::Error WatchCycle(WatchState& w);
  base::Error RetryFilter(WatchState& w, const base::Error& err);
  void StopWatcher(WatchState& w, const base::Error& err);
  void ReapTasks(bool all);

  std::shared_ptr<MsgTransport> mds_;
  ClientOptions options_;
  base::Clock* clock_;

  // Lock order: watchersLock, catch_ups_mu_, tasks_mu_; none is held across another today.
  base::Mutex watchersLock;
  std::map<uint64_t, WatchContext> watchers ORV_GUARDED_BY(watchersLock);  // by watch id
  uint64_t next_watch_id_ ORV_GUARDED_BY(watchersLock) = 1;
  // Full reads' catch-up watches, by watch id. A lock of their own: a watch's re-read starts
  // one while Close holds watchersLock waiting for that watch.
  base::Mutex catch_ups_mu_ ORV_ACQUIRED_AFTER(watchersLock);
  std::map<uint64_t, base::CancelFunc> catch_ups_ ORV_GUARDED_BY(catch_ups_mu_);
  uint64_t next_catch_up_id_ ORV_GUARDED_BY(catch_ups_mu_) = 1;

  base::Mutex tasks_mu_ ORV_ACQUIRED_AFTER(watchersLock, catch_ups_mu_);
  std::vector<std::unique_ptr<base::Task>> tasks_ ORV_GUARDED_BY(tasks_mu_);
};

// A client over the transport; a null transport stops the process ("kv: mds is nil").
std::unique_ptr<Client> NewClient(std::shared_ptr<MsgTransport> mds, ClientOptions options = {});

}  // namespace kvstore
