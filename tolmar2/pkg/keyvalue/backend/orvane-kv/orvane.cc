/*
 * Serves the keyvalue interface from the storage cluster's own key store, reached through the
 * dwex_io and kvstore client libraries. New loads the node id, picks the membership with or
 * without the master-change delay and opens the connection; reads and writes then go to one inner
 * store object, which the membership shares. A watcher or keepalive runs a task of its own and
 * holds the shared connection, so it may outlive the backend. Closing therefore refuses new client
 * calls first and frees the clients and the event loop only when no call is in flight. Errors of
 * store operations pass through ClassifyError, which marks those that need a restart.
 */
#include "tolmar2/pkg/keyvalue/backend/orvane-kv/orvane.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/event.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "dwex_io/event_loop/event_loop.h"
#include "dwex_io/log/log.h"
#include "dwex_io/profiler/profiler.h"
#include "dwex_io/rpc/rpc.h"
#include "dwex_io/types/types.h"
#include "kvstore/mds.h"
#include "tolmar2/pkg/instrumentation/instrumentation.h"

namespace tolmar2::keyvalue::backend::orvane_kv {

namespace dwexerr = dwex_io::dwexerr;
using instrumentation::IncKVRequests;

namespace {

constexpr char kLevelVariable[] = "TOLMAR_ORVANE_LOG_LEVEL";
// With 32 messages waiting, the next one is dropped and counted, so a burst costs log lines and
// does not hold up the library's threads.
constexpr size_t kBridgeQueue = 32;

// Log bridge: one per process, living as long as it.
struct logMessage {
  int level = 0;
  std::string message;
};

// The queue and the counter are usable from the start, while log and reader are filled in by
// setupBridge, under init.
struct logContext {
  std::once_flag init;
  base::Chan<logMessage> msgc{kBridgeQueue};
  std::atomic<int32_t> dropped{0};
  std::optional<base::Entry> log;
  base::Task reader;
};

logContext& logger() {
  static logContext* l = new logContext;  // never destroyed: the reader runs until _exit
  return *l;
}

// The storage library's profiler stays off in every program that links the backend.
const bool kPackageStarted = [] {
  dwex_io::profiler::Enable(false);
  logger();
  return true;
}();

// Runs on the library's threads: never waits.
void handleMessage(int level, const std::string& text) {
  if (!logger().msgc.TrySend(logMessage{level, text})) logger().dropped.fetch_add(1);
}

// Levels 0, 1 and 2 become error, warning and info; any other value, a negative one included, is
// logged as debug. The text goes in as an argument of %s, so a percent sign in a library message
// is not taken for a format.
void readBridge(const base::Context& ctx) {
  logContext& l = logger();
  while (true) {
    auto r = l.msgc.Recv(ctx);
    if (!r.ok()) return;
    const std::string& text = r.value->message;
    switch (r.value->level) {
      case 0:
        l.log->Errorf("%s", text);
        break;
      case 1:
        l.log->Warningf("%s", text);
        break;
      case 2:
        l.log->Infof("%s", text);
        break;
      default:
        l.log->Debugf("%s", text);
    }
    // Exchange reads and clears the count in one step, so a drop that happens meanwhile is kept
    // for the next report. Drops are looked at only after a message was logged: after five of
    // them, the next message logged is followed by one line with count 5.
    if (int32_t n = l.dropped.exchange(0); n > 0) {
      l.log->WithField("count", n).Errorf("dropped messages");
    }
  }
}

// The bridge is set up once per process, so the first backend that gets here decides the level and
// the setting of later ones has no effect. The logger and the reader have to exist before the
// handler is installed, because the library may call it from then on and the reader uses log
// without a check.
void setupBridge(const std::optional<int64_t>& configured) {
  logContext& l = logger();
  std::call_once(l.init, [&] {
    l.log.emplace(logging::NewComponent("orvane", &l));
    l.reader.Start("orvane log", readBridge);
    dwex_io::log::SetLevel(BridgeLogLevel(configured, std::getenv(kLevelVariable)));
    dwex_io::log::SetHandler(handleMessage);
  });
}

bool isContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

bool isNotFound(const base::Error& err) { return dwexerr::IsCode(err, dwexerr::ErrNotFound); }

KeyValue toKeyValue(const kvstore::KV& kv) {
  KeyValue out;
  out.Generation = kv.Generation;
  out.Key = kv.Key;
  out.Value = kv.Value;
  out.TTL = kv.TTL;
  return out;
}

// The result carries the generation of the whole store, and each item keeps its own beside it.
RangeResult toRangeResult(const kvstore::GetResponse& r) {
  RangeResult out;
  out.Generation = r.StorageGeneration;
  for (const auto& kv : r.KVs) out.Kvs.push_back(toKeyValue(*kv));
  return out;
}

// Go's net.SplitHostPort, host part only.
std::optional<std::string> splitHost(const std::string& addr) {
  // A bracketed host may contain colons: "[::1]:80" has its closing bracket at index 4 with a
  // colon after it, which gives "::1". Without a port, as in "[::1]", there is no result.
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos || end + 1 >= addr.size() || addr[end + 1] != ':') {
      return std::nullopt;
    }
    if (addr.find_first_of("[]", end + 1) != std::string::npos) return std::nullopt;
    return addr.substr(1, end - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos || host.find_first_of("[]") != std::string::npos) {
    return std::nullopt;
  }
  return host;
}

// kvstore::Client as the backend sees it. Watchers and keepalives outlive the backend's Close
// (they share the connection), so a call after Close is refused instead of reaching the freed
// client, and Close waits for the calls already in flight.
class libraryClient : public KVClient {
 public:
  explicit libraryClient(kvstore::Client* c) : c_(c) {}

  base::Result<kvstore::PutResponse> Put(const base::Context& ctx, std::string_view key,
                                         std::string_view value,
                                         const kvstore::OpOpts& opts) override {
    return Call<kvstore::PutResponse>([&] { return c_->Put(ctx, key, value, opts); });
  }
  base::Result<kvstore::PutResponse> Create(const base::Context& ctx, std::string_view key,
                                            std::string_view value,
                                            const kvstore::OpOpts& opts) override {
    return Call<kvstore::PutResponse>([&] { return c_->Create(ctx, key, value, opts); });
  }
  base::Result<kvstore::GetResponse> Get(const base::Context& ctx, std::string_view key,
                                         const kvstore::OpOpts& opts) override {
    return Call<kvstore::GetResponse>([&] { return c_->Get(ctx, key, opts); });
  }
  base::Result<kvstore::KeepAliveResponse> KeepAlive(const base::Context& ctx, std::string_view key,
                                                     const kvstore::OpOpts& opts) override {
    return Call<kvstore::KeepAliveResponse>([&] { return c_->KeepAlive(ctx, key, opts); });
  }
  base::Result<kvstore::DeleteResponse> Delete(const base::Context& ctx, std::string_view key,
                                               const kvstore::OpOpts& opts) override {
    return Call<kvstore::DeleteResponse>([&] { return c_->Delete(ctx, key, opts); });
  }
  base::Result<kvstore::MultiPutResponse> MultiPut(const base::Context& ctx,
                                                   std::span<const kvstore::KV> kvs,
                                                   const kvstore::OpOpts& opts) override {
    return Call<kvstore::MultiPutResponse>([&] { return c_->MultiPut(ctx, kvs, opts); });
  }
  base::Result<kvstore::MultiDeleteResponse> MultiDelete(const base::Context& ctx,
                                                         std::span<const kvstore::KV> kvs,
                                                         const kvstore::OpOpts& opts) override {
    return Call<kvstore::MultiDeleteResponse>([&] { return c_->MultiDelete(ctx, kvs, opts); });
  }
  base::Result<kvstore::GetResponse> GetFull(const base::Context& ctx, std::string_view key,
                                             const kvstore::OpOpts& opts) override {
    return Call<kvstore::GetResponse>([&] { return c_->GetFull(ctx, key, opts); });
  }
  kvstore::GetFullAndWatchResult GetFullAndWatch(const base::Context& ctx, std::string_view key,
                                                 const kvstore::OpOpts& opts) override {
    // Written out and not sent through Call, because this result type has its own error field and
    // is no base::Result.
    if (!Enter()) return {{}, nullptr, nullptr, ErrClosed()};
    auto r = c_->GetFullAndWatch(ctx, key, opts);
    Leave();
    return r;
  }
  kvstore::WatchResult Watch(const base::Context& ctx, std::string_view key,
                             const kvstore::OpOpts& opts) override {
    if (!Enter()) {
      // A watch that ends at once with the reason, as a failed one does.
      auto ch = std::make_shared<base::Chan<kvstore::WatchResponse>>(1);
      kvstore::WatchResponse last;
      last.Closed = true;
      last.Error = ErrClosed();
      ch->TrySend(std::move(last));
      ch->Close();
      return {std::move(ch), [] {}};
    }
    auto r = c_->Watch(ctx, key, opts);
    Leave();
    return r;
  }

  // Refuses every later call.
  void Refuse() {
    // Calls that passed Enter before this go on; they are counted, and WaitIdle waits for them.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Waits until no call is in flight; the client may be freed afterwards.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  static base::Error ErrClosed() { return base::NewError("orvane backend: connection closed"); }

  // The check and the count share one lock. If they were separate, a call could pass the check,
  // Close could find nothing in flight and free the client, and the call would then use it. Each
  // successful Enter needs one Leave.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    inFlight_++;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inFlight_ == 0) idle_.notify_all();
  }
  // Runs f between Enter and Leave. The result is stored before Leave, so the client cannot be
  // freed while f is still at work. After Refuse, f is not run and the caller gets an empty value
  // with the closed error.
  template <class T, class F>
  base::Result<T> Call(F&& f) {
    if (!Enter()) return {T{}, ErrClosed()};
    auto r = f();
    Leave();
    return r;
  }

  kvstore::Client* c_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int inFlight_ = 0;
};

// Owns the event loop, the RPC client on it and the key store client on top of that, and hands out
// only the guarded client.
class libraryConnection : public Connection {
 public:
  libraryConnection(std::unique_ptr<dwex_io::event_loop::EvtLoop> loop,
                    std::unique_ptr<dwex_io::rpc::MDSClient> mds,
                    std::unique_ptr<kvstore::Client> kv)
      : loop_(std::move(loop)), mds_(std::move(mds)), kv_(std::move(kv)), client_(kv_.get()) {}
  ~libraryConnection() override { Close(base::Background()); }

  KVClient& Client() override { return client_; }
  base::Result<std::string> GetLocalAddr() override {
    // After Close there is no RPC client left, so the address is reported as unavailable instead
    // of being asked for.
    if (!mds_) return {"", dwexerr::ErrUnavail};
    return mds_->GetLocalAddr();
  }
  void Close(const base::Context& ctx) override {
    // The second call finds no client and returns, which lets the destructor follow an explicit
    // Close.
    if (!kv_) return;
    // New calls have to be refused before anything is torn down. Closing both clients next makes
    // pending calls fail, so the wait for them is short; only then is it possible to free the
    // client they used. The loop is stopped last, after everything that runs on it is gone.
    client_.Refuse();
    base::IgnoreError(kv_->Close(ctx));  // this Close reports nothing to its caller
    mds_->Close();  // what is still in flight fails now
    client_.WaitIdle();
    kv_.reset();  // waits for the watch tasks
    mds_.reset();
    loop_->Stop();
    loop_->Wait();
    loop_->Free();
    loop_.reset();
  }

 private:
  // The order of these members matters. client_ is initialised from kv_ and has to come after it,
  // and destruction in reverse order takes the users away before the loop.
  std::unique_ptr<dwex_io::event_loop::EvtLoop> loop_;
  std::unique_ptr<dwex_io::rpc::MDSClient> mds_;
  std::unique_ptr<kvstore::Client> kv_;
  libraryClient client_;
};

// Offers item on ch, giving up when done is set first.
template <class T>
bool offer(base::Chan<T>& ch, T item, const base::Event& done) {
  bool sent = false;
  // If done wins, sent stays false. On a queue without room the send needs a reader, so done is
  // what frees a task whose reader has gone away.
  base::Select().Send(ch, std::move(item), [&] { sent = true; }).OnEvent(done).Wait();
  return sent;
}

}  // namespace

// The environment comes first, then the configuration, then 7. A variable that is not a plain
// decimal int, such as an empty one, "3x" or one out of range, is passed over like a missing one.
int BridgeLogLevel(const std::optional<int64_t>& configured, const char* env_value) {
  if (env_value != nullptr) {
    std::string_view s(env_value);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    bool ok = !s.empty();
    uint64_t v = 0;
    for (char c : s) {
      // The bound is checked before multiplying: with a 32-bit int, v may be at most 214748364
      // here, so the next value is at most 2147483649 and cannot wrap. The exact limit is tested
      // after the loop.
      if (c < '0' || c > '9' || v > (uint64_t{std::numeric_limits<int>::max()} + 1) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // The negative range is one larger: "-2147483648" is accepted and "2147483648" is not.
    const uint64_t limit = negative ? uint64_t{std::numeric_limits<int>::max()} + 1
                                    : uint64_t{std::numeric_limits<int>::max()};
    if (ok && v <= limit) {
      return negative ? static_cast<int>(-static_cast<int64_t>(v)) : static_cast<int>(v);
    }
  }
  if (configured) {
    // A configured value outside the range of int is brought to the nearest end and not rejected,
    // unlike one from the environment.
    return static_cast<int>(std::clamp<int64_t>(*configured, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
  }
  return 7;
}

// A zero generation or TTL means that the option was not given, so zero cannot be requested here.
// An operation without any options still yields one entry, StrictlyMaster, since the flag is left
// out only on request. Create is not translated; the callers deal with it.
kvstore::OpOpts ConvertOptions(const KVOperation& op) {
  kvstore::OpOpts out;
  if (op.Prefix) out.push_back(kvstore::WithPrefix());
  if (op.StorageGeneration != 0)
    out.push_back(kvstore::WithStorageGeneration(op.StorageGeneration));
  if (op.ItemGeneration != 0) out.push_back(kvstore::WithItemGeneration(op.ItemGeneration));
  if (op.TTL.count() != 0) out.push_back(kvstore::WithTTL(op.TTL));
  if (op.ExpireOnMasterChange) out.push_back(kvstore::WithItemFlags(kvstore::ExpireOnMasterChange));
  if (!op.NotStrictlyMaster) out.push_back(kvstore::WithFlags(kvstore::StrictlyMaster));
  return out;
}

// Returns the key to use with the options put in out. An empty key with the prefix option means
// the whole store, which is expressed as a range that starts at a key of one zero byte. The prefix
// option has to go in that case, or the read would match only keys that begin with that byte.
std::string ConvertReadOptions(const std::string& key, const std::vector<KVOption>& opts,
                               kvstore::OpOpts& out) {
  KVOperation op;
  op.ApplyOptions(opts);
  std::string k = key;
  bool everything = false;
  if (op.Prefix && key.empty()) {
    k = std::string(1, '\0');
    op.Prefix = false;
    everything = true;
  }
  out = ConvertOptions(op);
  if (everything) out.push_back(kvstore::WithRange(""));
  return k;
}

// The returned function builds the parts from the bottom up: loop, RPC client, optional target,
// key store client. The loop is started only when they are all there. Each failure undoes in
// reverse order what exists so far, and the connection object takes over ownership only at the
// end.
Connector LibraryConnector() {
  return [](const logging::Context& ctx, const config::OrvaneKVConfig& cfg,
            const base::Entry& log) -> base::Result<std::unique_ptr<Connection>> {
    auto loop = dwex_io::event_loop::EvtLoop::New();
    if (!loop) {
      auto err = base::NewError("failed to create event loop");
      log.WithField("error", err).Errorf("");
      return {nullptr, err};
    }
    // The loop needs an explicit Free before its pointer is dropped, so each failure path after
    // its creation goes through here.
    auto free_loop = [&] {
      loop->Free();
      loop.reset();
    };
    auto eng = dwex_io::rpc::NewEngine(*loop, dwex_io::rpc::ROLE_TOOL);
    auto [mds, err] = dwex_io::rpc::NewMDSClient(eng, cfg.ClusterName);
    if (err) {
      log.WithField("error", err).Errorf("failed to create new RPC engine");
      free_loop();
      return {nullptr, err};
    }
    // Without a configured endpoint no target is set, and the choice of the server is left to the
    // RPC client.
    if (!cfg.Endpoint.empty()) {
      if (auto serr = mds->SetTarget(cfg.Endpoint)) {
        log.WithField("error", serr).Errorf("failed to set target MDS");
        mds->Close();
        free_loop();
        return {nullptr, serr};
      }
      log.WithField("target_mds_address", cfg.Endpoint).Debugf("set target MDS address");
    }
    auto kv = kvstore::NewClient(mds.get());
    if (!loop->Start("orvane backend")) {
      base::IgnoreError(kv->Close(ctx));  // never opened: the start failure is what counts
      kv.reset();
      mds->Close();
      free_loop();
      auto serr = base::NewError("failed to start the event loop");
      log.WithField("error", serr).Errorf("");
      return {nullptr, serr};
    }
    return {std::make_unique<libraryConnection>(std::move(loop), std::move(mds), std::move(kv)),
            nullptr};
  };
}

namespace {

// Turns the responses of one client watch into key events. The task started by run is the only
// sender on the event queue, and it ends on the first error or when Close sets donech_.
class watcher : public keyvalue::Watcher {
 public:
  watcher(std::shared_ptr<Connection> conn, const logging::Context& ctx)
      : ctx_(ctx),
        conn_(std::move(conn)),
        log_(logging::NewComponentWithInitMsg("orvane_kv_watcher", this, ctx)) {}
  ~watcher() override { Close(); }

  // donech_ is set before the lock is taken, so a task that is waiting for a response or a reader
  // gets free at once. The lock then waits for a Watch or GetAndWatch still starting, so a task it
  // has started is seen here and waited for. Without a started task there is nothing to wait for,
  // as nobody would set stoppedch_.
  void Close() override {
    donech_.Set();
    std::lock_guard lock(mu_);
    if (task_.Started()) stoppedch_.Wait();
  }

  KeyEventChan Watch(const std::string& key, const std::vector<KVOption>& opts) override {
    std::lock_guard lock(mu_);
    if (used_) return refused();
    // Set before the client is called, so the watcher is used up even if the start fails; a new
    // attempt needs a new watcher.
    used_ = true;
    kvstore::OpOpts copts;
    std::string k = ConvertReadOptions(key, opts, copts);
    copts.push_back(kvstore::WithErrorHandler(handler(k)));
    auto w = conn_->Client().Watch(ctx_, k, copts);
    IncKVRequests(instrumentation::kKvRequestWatch, nullptr);
    return run(k, std::move(w));
  }

  // Returns the present items together with a queue for what changes afterwards. On failure the
  // queue is null and no task was started, so Close returns without waiting.
  GetAndWatchResult GetAndWatch(const std::string& key,
                                const std::vector<KVOption>& opts) override {
    std::lock_guard lock(mu_);
    if (used_) return {{}, nullptr, base::NewError("orvane backend: a watcher serves one watch")};
    used_ = true;
    kvstore::OpOpts copts;
    std::string k = ConvertReadOptions(key, opts, copts);
    copts.push_back(kvstore::WithErrorHandler(handler(k)));
    auto r = conn_->Client().GetFullAndWatch(ctx_, k, copts);
    IncKVRequests(instrumentation::kKvRequestGet, r.Err);
    GetAndWatchResult out;
    kvstore::WatchResult w;
    if (!r.Err) {
      out.result = toRangeResult(r.Response);
      w = {std::move(r.Chan), std::move(r.Stop)};
    } else if (isNotFound(r.Err)) {
      // A key that does not exist yet is no failure: the result stays empty and a plain watch
      // waits for its first write.
      w = conn_->Client().Watch(ctx_, k, copts);
    } else {
      // One its owner ended (a daemon stopped while it starts) is no failure of the store.
      log_.WithField("error", r.Err)
          .WithField("key", key)
          .Print(ctx_.IsDone() ? base::Level::kDebug : base::Level::kError, "GetAndWatch failed");
      return {{}, nullptr, ClassifyError(r.Err)};
    }
    IncKVRequests(instrumentation::kKvRequestWatch, nullptr);
    out.events = run(k, std::move(w));
    return out;
  }

 private:
  // Keeps the client repeating a failed cycle after its back-off.
  kvstore::ErrorHandler handler(const std::string& k) {
    std::string logKey = LogKey(k);
    // The function keeps copies of the logger and the key and does not refer to this watcher, so
    // it does not depend on the watcher's lifetime.
    return [log = log_, logKey](const base::Error& err) -> base::Error {
      log.WithField("error", err).WithField("key", logKey).Errorf("error in key watcher");
      return nullptr;
    };
  }

  static std::string LogKey(const std::string& k) {
    return k == std::string(1, '\0') ? "<all>" : k;
  }

  // A second watch gets a queue holding only its WatchError.
  static KeyEventChan refused() {
    auto ch = std::make_shared<base::Chan<KeyWatchEvent>>(1);
    ch->TrySend(KeyWatchEvent{WatchError, std::nullopt,
                              base::NewError("orvane backend: a watcher serves one watch")});
    return ch;
  }

  // Called with mu_ held. The members are filled in before the task starts, because loop reads
  // them without the lock.
  KeyEventChan run(const std::string& k, kvstore::WatchResult w) {
    // The queue has no room, so an event is handed over only when the reader takes it, and a slow
    // reader holds back the watch.
    events_ = std::make_shared<base::Chan<KeyWatchEvent>>(0);
    key_ = LogKey(k);
    w_ = std::move(w.Chan);
    stop_ = std::move(w.Stop);
    task_.Start("orvane watcher", [this] { loop(); });
    return events_;
  }

  // After an error the reader gets one WatchError as the last event. After Close it gets nothing
  // more, and the queue itself is not closed, so a reader needs another way to learn that its
  // owner has stopped.
  void loop() {
    log_.WithField("key", key_).Debugf("start");
    while (true) {
      std::optional<kvstore::WatchResponse> resp;
      bool done = false;
      base::Select()
          .Recv(*w_, [&](std::optional<kvstore::WatchResponse> r) { resp = std::move(r); })
          .OnEvent(donech_, [&] { done = true; })
          .Wait();
      if (done) break;
      base::Error err;
      // An empty receive means that the channel was closed without a reason, which is reported as
      // an error so that the reader does not wait for ever.
      if (!resp) {
        err = base::NewError("received empty response from the watch channel");
      } else if (resp->Error) {
        err = resp->Error;
        // Cancellation and timeouts are not logged here, but they reach the reader like any other
        // error.
        if (!isContextError(err)) log_.WithField("error", err).WithField("key", key_).Errorf("");
      }
      if (err) {
        offer(*events_, KeyWatchEvent{WatchError, std::nullopt, ClassifyError(err)}, donech_);
        break;
      }
      bool stopped = false;
      for (const auto& item : resp->KVs) {
        KeyWatchEvent ev;
        ev.KV = toKeyValue(*item);
        // Expired is tested first, so an item that carries both flags is reported as expired and
        // not as deleted.
        if (item->Flags & kvstore::Expired) {
          ev.Type = KeyExpired;
        } else if (item->Flags & kvstore::Deleted) {
          ev.Type = KeyDeleted;
        } else {
          ev.Type = KeyPut;
        }
        log_.WithField("key", item->Key)
            .WithField("event", String(ev.Type))
            .Debugf("watcher event");
        // Close during the delivery of a response drops the rest of its items.
        if (!offer(*events_, std::move(ev), donech_)) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
      // The notice alone does not end the loop. The next receive finds the channel closed and
      // reports that as the error.
      if (resp->Closed) {
        log_.WithField("key", key_)
            .Warningf("watcher tells us that the watch channel will be closed");
      }
    }
    if (stop_) stop_();
    w_.reset();
    log_.WithField("key", key_).Debugf("stop");
    // This has to be the last step: Close may return as soon as it is set, and the watcher may
    // then be destroyed.
    stoppedch_.Set();
  }

  logging::Context ctx_;
  std::shared_ptr<Connection> conn_;
  base::Entry log_;
  base::Event donech_;
  base::Event stoppedch_;
  std::mutex mu_;  // serialises starting against Close
  bool used_ = false;
  kvstore::WatchChan w_;
  kvstore::StopFunc stop_;
  KeyEventChan events_;
  std::string key_;
  base::Task task_;
};

// Keeps one existing key from expiring by refreshing it at a third of its TTL. After init the
// generation belongs to the task alone and needs no lock; new TTL values reach the task through a
// queue.
class keepalive : public keyvalue::Keepalive {
 public:
  keepalive(std::shared_ptr<Connection> conn, std::string key, std::chrono::nanoseconds ttl,
            const logging::Context& ctx, base::Clock* clock)
      : conn_(std::move(conn)),
        key_(std::move(key)),
        ttl_(ttl),
        ctx_(ctx),
        clock_(clock),
        errorch_(std::make_shared<base::Chan<base::Error>>(1)),
        log_(logging::NewComponent("orvane_kv_keepalive", this)
                 .WithField("key", key_)
                 .WithField("ttl", ttl)) {
    logging::ComponentInitMsg(log_, ctx);
  }
  ~keepalive() override { Stop(); }

  // Reads the key's generation; an error when it cannot be read.
  base::Error init() {
    // Called once before the keepalive is handed out. If it fails, the task was never started, so
    // the destructor has nothing to wait for.
    auto [r, err] = conn_->Client().Get(ctx_, key_, {});
    IncKVRequests(instrumentation::kKvRequestGet, err);
    if (err) {
      log_.WithField("error", err).Errorf("Get failed");
      return ClassifyError(err);
    }
    if (r.KVs.empty()) {
      return base::NewError(
          base::Sprintf("orvane backend: key %q has no item to keep alive", key_));
    }
    // The first refresh has to name the generation the key has now, so it is read before the task
    // starts.
    generation_ = r.KVs[0]->Generation;
    log_.Debugf("start");
    task_.Start("orvane keepalive", [this] { run(); });
    return nullptr;
  }

  ErrorChan Error() override { return errorch_; }

  // Returns when the task has taken the value, before the store has been asked; a failure there
  // arrives through Error. After the task has ended nobody would take the value, so stoppedch_
  // ends the wait with an error.
  base::Error SetTTL(std::chrono::nanoseconds ttl) override {
    log_.Debugf("set new TTL value");
    bool sent = false;
    base::Select().Send(updateTTLch_, ttl, [&] { sent = true; }).OnEvent(stoppedch_).Wait();
    if (!sent) return base::NewError("orvane backend: keepalive has stopped");
    return nullptr;
  }

  void Stop() override {
    donech_.Set();
    // The task is waited for because it uses this object's members. Repeated calls are fine, as
    // both events stay set.
    if (task_.Started()) stoppedch_.Wait();
  }

 private:
  void run() {
    // A TTL of 30 seconds gives a refresh every 10, which leaves room for a late one before the
    // key expires. A TTL under 3 nanoseconds divides to zero, and such a value or a negative one
    // gives a period of one second.
    auto period = ttl_ / 3;
    if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::seconds(1);
    auto ticker = clock_->NewTicker(period);
    while (true) {
      bool tick = false, done = false;
      std::optional<std::chrono::nanoseconds> ttl;
      base::Select()
          .Recv(ticker->C(), [&](base::TimePoint) { tick = true; })
          .Recv(updateTTLch_, [&](std::chrono::nanoseconds d) { ttl = d; })
          .OnEvent(donech_, [&] { done = true; })
          .Wait();
      if (done) break;
      if (tick) {
        auto [r, err] =
            conn_->Client().KeepAlive(ctx_, key_, {kvstore::WithItemGeneration(generation_)});
        if (err) {
          log_.WithField("error", err).Errorf("failed to update TTL");
          // The first failed refresh ends the keepalive. It is not tried again here; whoever reads
          // Error has to decide what follows.
          report(err);
          break;
        }
        // A refresh gives the item a new generation, which the next one has to name: if 5 went in
        // and 6 came back, 6 goes in next time.
        generation_ = r.Generation;
      } else if (ttl) {
        auto [r, err] = conn_->Client().Put(ctx_, key_, "", {kvstore::WithTTL(*ttl)});
        IncKVRequests(instrumentation::kKvRequestPut, err);
        if (err) {
          log_.WithField("error", err).Errorf("failed to set new TTL");
          report(err);
          break;
        }
        generation_ = r.Generation;
        ticker = clock_->NewTicker(period);
      }
    }
    ticker->Stop();
    log_.Debugf("stop");
    stoppedch_.Set();
  }

  // The queue has room for one error and the task ends after its first, so this does not wait even
  // if nobody reads Error.
  void report(const base::Error& err) { offer(*errorch_, ClassifyError(err), donech_); }

  std::shared_ptr<Connection> conn_;
  std::string key_;
  std::chrono::nanoseconds ttl_;
  logging::Context ctx_;
  base::Clock* clock_;
  base::Event donech_;
  base::Event stoppedch_;
  base::Chan<std::chrono::nanoseconds> updateTTLch_{0};
  ErrorChan errorch_;
  base::Entry log_;
  uint64_t generation_ = 0;
  base::Task task_;
};

}  // namespace

// The backend's KV, shared with the membership so that neither owns the other.
class Orvane::store : public keyvalue::KV {
 public:
  store(base::Entry log, base::Clock* clock) : log_(std::move(log)), clock_(clock) {}

  // Set by Orvane::start before any operation is possible and left in place by Close, so later
  // calls reach a closed connection and get its error. It is null again only after a failed start.
  std::shared_ptr<Connection> conn;

  base::Error Delete(const logging::Context& ctx, const std::string& key,
                     const std::vector<KVOption>& opts) override {
    KVOperation op;
    op.ApplyOptions(opts);
    auto [r, err] = conn->Client().Delete(ctx, key, ConvertOptions(op));
    IncKVRequests(instrumentation::kKvRequestDelete, err);
    if (err) return failed(ctx, err, "Delete failed", key);
    return nullptr;
  }

  base::Result<RangeResult> Get(const logging::Context& ctx, const std::string& key,
                                const std::vector<KVOption>& opts) override {
    kvstore::OpOpts copts;
    std::string k = ConvertReadOptions(key, opts, copts);
    auto [r, err] = conn->Client().GetFull(ctx, k, copts);
    IncKVRequests(instrumentation::kKvRequestGet, err);
    if (err) {
      // A missing key is an empty result and no error, so callers have to look at the items to
      // tell whether it exists.
      if (isNotFound(err)) return {RangeResult{}, nullptr};
      return {RangeResult{}, failed(ctx, err, "Get failed", key)};
    }
    return {toRangeResult(r), nullptr};
  }

  base::Result<std::shared_ptr<Keepalive>> NewKeepalive(const logging::Context& ctx,
                                                        const std::string& key,
                                                        std::chrono::nanoseconds ttl) override {
    auto k = std::make_shared<keepalive>(conn, key, ttl, ctx, clock_);
    // The keepalive is handed out only when the key was found and the task runs; otherwise it is
    // destroyed here.
    if (auto err = k->init()) return {nullptr, err};
    return {std::move(k), nullptr};
  }

  std::shared_ptr<keyvalue::Watcher> NewWatcher(const logging::Context& ctx) override {
    return std::make_shared<watcher>(conn, ctx);
  }

  base::Error Put(const logging::Context& ctx, const std::string& key, const std::string& value,
                  const std::vector<KVOption>& opts) override {
    KVOperation op;
    op.ApplyOptions(opts);
    auto copts = ConvertOptions(op);
    // ConvertOptions does not carry Create, so the choice is made by calling a different client
    // method.
    auto [r, err] = op.Create ? conn->Client().Create(ctx, key, value, copts)
                              : conn->Client().Put(ctx, key, value, copts);
    IncKVRequests(instrumentation::kKvRequestPut, err);
    if (err) return failed(ctx, err, "Put failed", key);
    return nullptr;
  }

  // Writes or deletes several items in one client call. The options of the call apply to the
  // request as a whole; from an item's own options only Create and ExpireOnMasterChange are used.
  // An error concerns the whole request, so the log names all its keys.
  base::Error Multi(const logging::Context& ctx, bool del, const std::vector<KeyValue>& items,
                    const std::vector<KVOption>& opts) {
    KVOperation op;
    op.ApplyOptions(opts);
    std::vector<kvstore::KV> kvs;
    std::vector<std::string> keys;
    for (const auto& item : items) {
      KVOperation iop;
      for (const auto& o : item.Ops) {
        if (o) o(iop);
      }
      kvstore::KV kv;
      kv.Key = item.Key;
      kv.Value = item.Value;
      // An item to be created is sent with generation 1 in place of its own. For a deletion Create
      // has no meaning, and the item's generation is kept.
      kv.Generation = !del && iop.Create ? 1 : item.Generation;
      kv.Flags = iop.ExpireOnMasterChange ? kvstore::ExpireOnMasterChange : 0;
      if (!del) kv.TTL = item.TTL;
      kvs.push_back(std::move(kv));
      keys.push_back(item.Key);
    }
    auto copts = ConvertOptions(op);
    base::Error err = del ? conn->Client().MultiDelete(ctx, kvs, copts).err
                          : conn->Client().MultiPut(ctx, kvs, copts).err;
    IncKVRequests(del ? instrumentation::kKvRequestDelete : instrumentation::kKvRequestPut, err);
    if (err) {
      logging::SetParent(log_, ctx)
          .WithField("error", err)
          .WithField("keys", keys)
          .Errorf(del ? "Delete multiple keys failed" : "Put multiple keys failed");
      return ClassifyError(err);
    }
    return nullptr;
  }

 private:
  // Logs under the caller's context and returns the classified error, so that the operations above
  // end their failure paths the same way.
  base::Error failed(const logging::Context& ctx, const base::Error& err, const char* msg,
                     const std::string& key) {
    logging::SetParent(log_, ctx).WithField("error", err).WithField("key", key).Errorf("%s", msg);
    return ClassifyError(err);
  }

  base::Entry log_;
  base::Clock* clock_;
};

// Does no I/O: defaults are filled in and the store is made without a connection, which start puts
// in later.
Orvane::Orvane(config::OrvaneKVConfig cfg, Options options)
    : config_(std::move(cfg)),
      options_(std::move(options)),
      log_(logging::NewComponent("orvane_kv_backend", this)) {
  if (!options_.connect) options_.connect = LibraryConnector();
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
  kv_ = std::make_shared<store>(log_, options_.clock);
}

Orvane::~Orvane() { Close(); }

// The node id has to be known before the delay is built, because the delay compares it with the
// master's host id. Only a backend that has started is returned.
base::Result<std::shared_ptr<Orvane>> New(const logging::Context& ctx, config::OrvaneKVConfig cfg,
                                          Options options) {
  auto b = std::make_shared<Orvane>(std::move(cfg), std::move(options));
  dwex_io::types::NodeId id;
  if (!id.LoadHostId(b->options_.hostIdFile)) {
    b->log_.Errorf("failed to load node identifier");
    return {nullptr, base::NewError("orvane backend: failed to load node identifier")};
  }
  b->nodeId_ = id.Val;
  if (!b->config_.DisableDwexLogHandler) setupBridge(b->config_.DwexLogLevel);
  // An unset delay means 20 seconds, while an explicit 0 turns it off and leaves the plain
  // membership.
  const uint32_t delay = b->config_.MasterChangeEventDelay.value_or(20);
  if (delay != 0) {
    b->d_ = std::make_shared<masterChangeDelay>(b->kv_, b->GetNodeId(), std::chrono::seconds(delay),
                                                b->options_.delay);
    b->membership_ = b->d_;
  } else {
    b->membership_ = std::make_shared<membership>(b->kv_);
  }
  // On failure the backend is destroyed on return. Its Close finds no connection and does nothing,
  // as start has already cleaned up.
  if (auto err = b->start(ctx)) return {nullptr, err};
  return {std::move(b), nullptr};
}

// Opens the connection and then starts the delay, which reads the status keys through kv_; that is
// why kv_->conn has to be set first.
base::Error Orvane::start(const logging::Context& ctx) {
  logging::ComponentInitMsg(log_, ctx);
  auto child = logging::NewChildContext(ctx, log_);
  auto [conn, err] = options_.connect(child.ctx, config_, log_);
  if (err) {
    child.cancel();
    return err;
  }
  conn_ = std::move(conn);
  ctx_ = std::move(child);
  kv_->conn = conn_;
  if (d_) {
    if (auto derr = d_->start(ctx)) {
      // Undoes all of the above. The connection is closed before the context is cancelled because
      // its Close still uses that context, and the empty conn_ tells the destructor that nothing
      // is left to do.
      conn_->Close(ctx_.ctx);
      conn_.reset();
      kv_->conn.reset();
      ctx_.cancel();
      ctx_ = {};
      return derr;
    }
  }
  log_.Debugf("start");
  return nullptr;
}

void Orvane::Close() {
  // Covers a backend that never started as well as a second call, such as the destructor's after
  // an explicit Close.
  if (!conn_ || closed_) return;
  closed_ = true;
  // The delay's task reads through the connection, so it is ended and waited for while that still
  // works. Otherwise it would see the closing as a failed watch.
  if (d_) d_->Close();
  // The closed connection stays: whatever still holds the backend gets errors, not a crash.
  conn_->Close(ctx_.ctx);
  ctx_.cancel();
  ctx_ = {};
  log_.Debugf("stop");
}

config::Backend Orvane::Config() {
  config::Backend b;
  b.OrvaneKV = config_;
  return b;
}

base::Error Orvane::Delete(const logging::Context& ctx, const std::string& key,
                           const std::vector<KVOption>& opts) {
  return kv_->Delete(ctx, key, opts);
}

base::Result<RangeResult> Orvane::Get(const logging::Context& ctx, const std::string& key,
                                      const std::vector<KVOption>& opts) {
  return kv_->Get(ctx, key, opts);
}

base::Result<std::string> Orvane::GetMaster(const logging::Context& ctx) {
  return membership_->GetMaster(ctx);
}

std::string Orvane::GetNodeAddress() {
  // Needs a started backend, as conn_ is used without a check. An unavailable address and one that
  // cannot be split both give an empty string.
  auto [addr, err] = conn_->GetLocalAddr();
  if (err) {
    log_.WithField("error", err).Errorf("failed to obtain node address");
    return "";
  }
  return splitHost(addr).value_or("");
}

// Sixteen hex digits with leading zeros, so 0xa1 becomes "00000000000000a1". The delay compares
// this text with the host_id in the status values, so the form must not change on one side only.
std::string Orvane::GetNodeId() { return base::Sprintf("%016x", nodeId_); }

base::Result<std::shared_ptr<Keepalive>> Orvane::NewKeepalive(const logging::Context& ctx,
                                                              const std::string& key,
                                                              std::chrono::nanoseconds ttl) {
  return kv_->NewKeepalive(ctx, key, ttl);
}

std::shared_ptr<keyvalue::MemberWatcher> Orvane::NewMemberWatcher(const logging::Context& ctx) {
  return membership_->NewMemberWatcher(ctx);
}

std::shared_ptr<keyvalue::Watcher> Orvane::NewWatcher(const logging::Context& ctx) {
  return kv_->NewWatcher(ctx);
}

base::Error Orvane::Put(const logging::Context& ctx, const std::string& key,
                        const std::string& value, const std::vector<KVOption>& opts) {
  return kv_->Put(ctx, key, value, opts);
}

base::Error Orvane::PutMultiple(const logging::Context& ctx, const std::vector<KeyValue>& items,
                                const std::vector<KVOption>& opts) {
  return kv_->Multi(ctx, false, items, opts);
}

base::Error Orvane::DeleteMultiple(const logging::Context& ctx, const std::vector<KeyValue>& items,
                                   const std::vector<KVOption>& opts) {
  return kv_->Multi(ctx, true, items, opts);
}

}  // namespace tolmar2::keyvalue::backend::orvane_kv
