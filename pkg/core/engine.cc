#include "pkg/core/engine.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/path.h"
#include "base/process.h"
#include "base/sprintf.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "dwex_io/event_loop/event_loop.h"
#include "dwex_io/log/log.h"
#include "kvstore/mds.h"
#include "pkg/core/errors.h"
#include "pkg/core/log.h"
#include "pkg/core/log_bridge.h"
#include "pkg/core/settings.h"

namespace core {

namespace {

constexpr size_t kMaxMountsLine = 64 * 1024;

bool Selected(const KVer& item, const std::vector<FilterFlag>& flags) {
  if (flags.empty()) return true;
  for (FilterFlag f : flags) {
    if (f == FilterDirty && item.GetState() == ItemState::Dirty) return true;
    if (f == FilterDeleted && item.GetState() == ItemState::Deleted) return true;
  }
  return false;
}

// The item generation that makes the store create a key only if it is absent.
constexpr uint64_t kCreateOnly = 1;

// The condition a write of a record sends: its generation; create-only for a record never
// stored, so that two writers creating the same key cannot both succeed; none when forced.
uint64_t PutCondition(uint64_t gen) {
  if (gen == 0) return kCreateOnly;
  return gen == kForcedGeneration ? 0 : gen;
}

// The generation a conditional delete or renewal checks: the record's, none when forced.
uint64_t CheckedGeneration(uint64_t gen) { return gen == kForcedGeneration ? 0 : gen; }

// The pairs of the selected records, and the selected records in the same order; an encoding
// failure stops before anything is sent.
base::Result<std::vector<kvstore::KV>> Items2KVs(std::span<KVer* const> items,
                                                 const std::vector<FilterFlag>& flags, bool put,
                                                 std::vector<KVer*>* selected) {
  std::vector<kvstore::KV> kvs;
  for (KVer* item : items) {
    if (!Selected(*item, flags)) continue;
    auto [data, err] = item->GetData();
    if (err) return {{}, err};
    kvstore::KV kv;
    kv.Key = item->GetKey();
    kv.Value = std::move(data);
    const uint64_t gen = item->GetGeneration();
    kv.Generation = put ? PutCondition(gen) : CheckedGeneration(gen);
    Log().Debugf("items2kvs: append Key=%s Generation=%d", kv.Key, kv.Generation);
    kvs.push_back(std::move(kv));
    selected->push_back(item);
  }
  return {std::move(kvs), nullptr};
}

bool IsContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// "host:port" with the host resolved to an address.
base::Result<std::string> ResolveTCPAddr(const std::string& addr) {
  auto [portal, err] = ParsePortal(addr);
  if (err) return {"", err};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(portal.Port);
  const char* host = portal.Addr.empty() ? nullptr : portal.Addr.c_str();
  if (portal.Port < 0 || portal.Port > 65535) {
    return {"", base::NewError(base::Sprintf("invalid port %q", port))};
  }
  int rc = getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) {
    return {"", base::NewError(base::Sprintf("lookup %s: %s", portal.Addr, gai_strerror(rc)))};
  }
  char buf[NI_MAXHOST];
  rc = getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof(buf), nullptr, 0, NI_NUMERICHOST);
  const int family = res->ai_family;
  freeaddrinfo(res);
  if (rc != 0) {
    return {"", base::NewError(base::Sprintf("lookup %s: %s", portal.Addr, gai_strerror(rc)))};
  }
  std::string host_text = buf;
  if (family == AF_INET6) host_text = "[" + host_text + "]";
  return {host_text + ":" + port, nullptr};
}

// Every verb of the session logs its failure before handing it back. A call cancelled by the
// process itself (the session's stop, or a caller that stops) is no fault to act on, nor is a
// conditional write that lost to another writer's: its caller tries again or reports it.
base::Error Logged(base::Error e) {
  if (base::Is(e, base::ErrCanceled) || Err2ExitCode(e) == ExitCode::GenOutdated) {
    Log().Infof("%v", e);
  } else {
    Log().Errorf("%v", e);
  }
  return e;
}

// A key that is not there is an answer most readers expect (a lockout never set, the first port
// id): the reader decides whether that is a fault, so only other read failures are errors here.
base::Error LoggedRead(base::Error e) {
  if (!IsNotExist(e)) return Logged(std::move(e));
  Log().Infof("%v", e);
  return e;
}

// A verb of a session that is not started (or stopped) fails instead of touching the clients
// that are gone.
constexpr std::string_view kNotConnected = "TCM Engine: not connected";

base::Error NotConnected() {
  return Logged(ErrorWithCode(ExitCode::Unknown, std::string(kNotConnected)));
}

}  // namespace

class Engine::Call {
 public:
  // Without a context of the caller's the call runs under the session's.
  Call(Engine& engine, const base::Context* caller) : engine_(engine) {
    base::MutexLock lock(engine.calls_mu_);
    if (!engine.connected_) return;
    held_ = true;
    ++engine.calls_;
    if (caller == nullptr) {
      ctx_ = engine.session_->ctx;
      return;
    }
    auto [ctx, cancel] = base::WithCancel(*caller);
    ctx_ = ctx;
    cancel_ = cancel;
    id_ = ++engine.next_call_;
    engine.call_cancels_[id_] = std::move(cancel);
  }
  ~Call() {
    if (!held_) return;
    {
      base::MutexLock lock(engine_.calls_mu_);
      if (id_ != 0) engine_.call_cancels_.erase(id_);
      if (--engine_.calls_ == 0) engine_.calls_done_.SignalAll();
    }
    if (cancel_) cancel_();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // False when the session is not started, or stopping.
  explicit operator bool() const { return held_; }
  kvstore::Client& kv() const { return *engine_.kv_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  Engine& engine_;
  bool held_ = false;
  uint64_t id_ = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

Engine::Engine(dwex_io::types::NodeId node_id, core::Config config, EngineOptions options)
    : NodeId(node_id), Config(std::move(config)), options_(std::move(options)) {}

Engine::~Engine() { Stop(); }

base::Error Engine::Start2(const std::string& mds_addr, const base::Context& ctx) {
  // The stop task of a session still running waits for its signal: replacing it would hang.
  Stop();
  auto evl = dwex_io::event_loop::EvtLoop::New();
  if (!evl) return base::NewError("TCM Engine: failed to create event loop");
  // Whatever this start created is released on every failure: the manager starts a session
  // every active period.
  auto eng = dwex_io::rpc::NewEngine(*evl, dwex_io::rpc::ROLE_TOOL);
  auto [mds, err] = dwex_io::rpc::NewMDSClient(eng, Config.ClusterName, options_.mds);
  if (err) {
    evl->Free();
    return base::NewError(base::Sprintf("TCM Engine: %v", err));
  }
  auto fail = [&](base::Error e) {
    mds->Close();
    mds.reset();
    evl->Free();
    return e;
  };
  if (!mds_addr.empty()) {
    auto [resolved, rerr] = ResolveTCPAddr(mds_addr);
    if (rerr) {
      return fail(
          base::NewError(base::Sprintf("TCM Engine: bad MDS address (%s): %v", mds_addr, rerr)));
    }
    if (auto serr = mds->SetTarget(resolved)) {
      return fail(base::NewError(
          base::Sprintf("TCM Engine: failed to set target MDS (%s): %v", resolved, serr)));
    }
  }
  if (!evl->Start("TCM Engine event loop")) {
    return fail(base::NewError("TCM Engine: failed to start the event loop"));
  }
  kv_ = kvstore::NewClient(mds.get(), options_.kv);
  mds_ = std::move(mds);
  eng_ = eng;
  evl_ = std::move(evl);
  donech_ = std::make_shared<base::Chan<bool>>(0);
  stop_task_ = std::make_unique<base::Task>(
      "tcm engine stop", [donech = donech_, evl = evl_.get()](const base::Context&) {
        donech->Recv();
        evl->Stop();
        Log().Infof("tcm engine stopped");
      });
  base::MutexLock lock(calls_mu_);
  session_ = base::WithCancel(ctx);
  connected_ = true;
  return nullptr;
}

bool Engine::IsStarted() const {
  base::MutexLock lock(calls_mu_);
  return connected_;
}

bool Engine::SessionEnded() const {
  base::MutexLock lock(calls_mu_);
  return !connected_ || !session_ || session_->ctx.IsDone();
}

void Engine::Stop() {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(calls_mu_);
    if (!connected_) return;
    connected_ = false;
    cancels.push_back(session_->cancel);
    for (const auto& [id, cancel] : call_cancels_) cancels.push_back(cancel);
  }
  Log().Infof("stopping tcm engine");
  // A call may wait on the store for as long as the store is away (a watch, a read with a
  // context that never ends): its caller gets the end of its context instead, and the clients
  // are released only once no call holds them.
  for (const auto& cancel : cancels) cancel();
  {
    base::MutexLock lock(calls_mu_);
    while (calls_ > 0) calls_done_.Wait(calls_mu_);
    session_.reset();
  }
  Release();
}

void Engine::Release() {
  // The clients go first: a message still in flight needs the loop to complete.
  if (kv_) {
    base::IgnoreError(kv_->Close(base::Background()));  // shutting down: nobody to tell
    kv_.reset();
  }
  if (mds_) {
    mds_->Close();
    mds_.reset();
  }
  donech_->Close();
  stop_task_->Join();
  stop_task_.reset();
  evl_->Wait();
  evl_->Free();
  evl_.reset();
  eng_ = dwex_io::rpc::Engine();
  donech_.reset();
}

base::Error Engine::PutItem(KVer& item, bool replace, bool log_lost_race) {
  const uint64_t gen = item.GetGeneration();
  const std::string key = item.GetKey();
  auto fail = [&](base::Error cause) {
    base::Error err = Errorf(std::move(cause), "PUT: Failed to PUT key=%s", key);
    const ExitCode code = Err2ExitCode(err);
    // A create-only write that finds the record made meanwhile lost the same race (11).
    if (!log_lost_race && (code == ExitCode::GenOutdated || code == ExitCode::NotExist ||
                           (gen == 0 && !replace && code == ExitCode::Exist))) {
      return err;
    }
    return Logged(std::move(err));
  };
  auto [data, derr] = item.GetData();
  if (derr) return fail(derr);
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  const base::Context& ctx = call.ctx();
  base::Result<kvstore::PutResponse> r;
  if (gen == kForcedGeneration) {
    r = call.kv().Put(ctx, key, data);
  } else if (gen != 0) {
    r = call.kv().Put(ctx, key, data, {kvstore::WithItemGeneration(gen)});
  } else if (replace) {
    r = call.kv().Put(ctx, key, data);
  } else {
    r = call.kv().Create(ctx, key, data);
  }
  if (r.err) return fail(r.err);
  item.SetGeneration(r.value.Generation);
  item.SetState(ItemState::Synced);
  return nullptr;
}

base::Error Engine::Put(KVer& item) { return PutItem(item, false); }

base::Error Engine::TryPut(KVer& item) { return PutItem(item, false, false); }

base::Error Engine::Replace(KVer& item) {
  item.SetGeneration(0);
  return PutItem(item, true);
}

base::Error Engine::PutRaw(std::string_view key, std::string_view value) {
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  auto r = call.kv().Put(call.ctx(), key, value);
  if (r.err) {
    return Logged(Errorf(r.err, "PUT: Failed to PUT key=%s", key));
  }
  return nullptr;
}

base::Error Engine::PutWithTTL(KVer& item) {
  const std::string key = item.GetKey();
  auto fail = [&](base::Error cause) {
    return Logged(Errorf(std::move(cause), "Failed to PUT with TTL key=%s", key));
  };
  auto [data, derr] = item.GetData();
  if (derr) return fail(derr);
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  auto r = call.kv().Put(call.ctx(), key, data, {kvstore::WithTTL(item.GetTTL())});
  if (r.err) return fail(r.err);
  item.SetGeneration(r.value.Generation);
  item.SetState(ItemState::Synced);
  return nullptr;
}

base::Error Engine::KeepAlive(KVer& item) {
  const std::string key = item.GetKey();
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  auto r = call.kv().KeepAlive(
      call.ctx(), key, {kvstore::WithItemGeneration(CheckedGeneration(item.GetGeneration()))});
  if (r.err) {
    return Logged(Errorf(r.err, "Failed to keepalive TTL key=%s", key));
  }
  item.SetGeneration(r.value.Generation);
  return nullptr;
}

base::Error Engine::MultiPut(std::span<KVer* const> items, const std::vector<FilterFlag>& flags) {
  auto fail = [](base::Error cause) {
    return Logged(Error(std::move(cause), "Failed to MultiPut"));
  };
  std::vector<KVer*> selected;
  auto [kvs, cerr] = Items2KVs(items, flags, /*put=*/true, &selected);
  if (cerr) return fail(cerr);
  if (kvs.empty()) return nullptr;
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  auto r = call.kv().MultiPut(call.ctx(), kvs, {kvstore::WithFlags(kvstore::Transactional)});
  if (r.err) return fail(r.err);
  // A reply item belongs to the first record written under its key.
  std::unordered_map<std::string_view, KVer*> written;
  written.reserve(kvs.size());
  for (size_t i = 0; i < kvs.size(); ++i) written.emplace(kvs[i].Key, selected[i]);
  for (const auto& it : r.value.Items) {
    if (auto w = written.find(it.Key); w != written.end()) w->second->SetGeneration(it.Generation);
  }
  for (KVer* item : selected) item->SetState(ItemState::Synced);
  return nullptr;
}

base::Error Engine::MultiDelete(std::span<KVer* const> items,
                                const std::vector<FilterFlag>& flags) {
  auto fail = [](base::Error cause) {
    return Logged(Error(std::move(cause), "Failed to MultiDelete"));
  };
  std::vector<KVer*> selected;
  auto [kvs, cerr] = Items2KVs(items, flags, /*put=*/false, &selected);
  if (cerr) return fail(cerr);
  if (kvs.empty()) {
    Log().Debugf("No items to delete");
    return nullptr;
  }
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  auto r = call.kv().MultiDelete(call.ctx(), kvs, {kvstore::WithFlags(kvstore::Transactional)});
  if (r.err) return fail(r.err);
  return nullptr;
}

// Under the session's context: the end of the start's context ends it as it ends the writes.
base::Error Engine::Get(KVer& item) { return GetItem(nullptr, item); }

base::Error Engine::GetWithContext(const base::Context& ctx, KVer& item) {
  return GetItem(&ctx, item);
}

base::Error Engine::GetItem(const base::Context* caller, KVer& item) {
  const std::string key = item.GetKey();
  BugOn(key.empty(), "Null key length");
  Call call(*this, caller);
  if (!call) return NotConnected();
  auto r = call.kv().Get(call.ctx(), key);
  if (r.err || r.value.KVs.empty()) {
    return LoggedRead(Errorf(r.err ? r.err : base::Error(dwex_io::dwexerr::ErrNotFound),
                             "Failed to get with key=%q", key));
  }
  const kvstore::KV& kv = *r.value.KVs.front();
  if (auto err = item.FromData(kv.Value, kv.Generation)) {
    return Logged(Errorf(err, "Failed to get object from data: %v", err));
  }
  return nullptr;
}

base::Result<std::string> Engine::GetRaw(std::string_view key) {
  Call call(*this, nullptr);
  if (!call) return {"", NotConnected()};
  auto r = call.kv().Get(call.ctx(), key);
  if (r.err || r.value.KVs.empty()) {
    return {"", LoggedRead(Errorf(r.err ? r.err : base::Error(dwex_io::dwexerr::ErrNotFound),
                                  "Failed to get with key=%q", key))};
  }
  return {r.value.KVs.front()->Value, nullptr};
}

base::Result<kvstore::KVList> Engine::GetWithPrefix(std::string_view prefix) {
  auto [r, err] = ReadPrefix(prefix);
  return {std::move(r.KVs), std::move(err)};
}

base::Result<kvstore::GetResponse> Engine::ReadPrefix(std::string_view prefix) {
  Call call(*this, nullptr);
  if (!call) return {{}, NotConnected()};
  // Every page: a cut listing would let the port-id collection free ids still in use.
  auto r = call.kv().GetFull(call.ctx(), prefix, {kvstore::WithPrefix()});
  if (r.err) {
    return {{}, Logged(Errorf(r.err, "Failed to get with prefix"))};
  }
  return {std::move(r.value), nullptr};
}

base::Error Engine::Delete(KVer& item) {
  const std::string key = item.GetKey();
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  auto r = call.kv().Delete(call.ctx(), key,
                            {kvstore::WithItemGeneration(CheckedGeneration(item.GetGeneration()))});
  if (r.err) {
    // Logged with the key; returned as the store gave it, its code is what callers test.
    Log().Errorf("%v", Errorf(r.err, "Failed to delete key=%q: %v", key, r.err));
    return r.err;
  }
  return nullptr;
}

base::Error Engine::DeleteWithPrefix(std::string_view prefix) {
  Call call(*this, nullptr);
  if (!call) return NotConnected();
  auto r = call.kv().GetFull(call.ctx(), prefix, {kvstore::WithPrefix()});
  if (r.err) {
    return Logged(Errorf(r.err, "Failed to delete with prefix %q: %v", prefix, r.err));
  }
  if (r.value.KVs.empty()) return nullptr;
  std::vector<kvstore::KV> kvs;
  kvs.reserve(r.value.KVs.size());
  for (const auto& kv : r.value.KVs) kvs.push_back(kv->Copy());
  auto d = call.kv().MultiDelete(call.ctx(), kvs, {kvstore::WithFlags(kvstore::Transactional)});
  if (d.err) {
    return Logged(Errorf(d.err, "Failed to multi delete: %v", d.err));
  }
  return nullptr;
}

kvstore::GetFullAndWatchResult Engine::FullAndWatch(const Call& call, std::string_view prefix,
                                                    std::string_view end,
                                                    const kvstore::OpOpts& extra) {
  auto handler = [](const base::Error& err) -> base::Error {
    Log().Errorf("Watch error handler: %v", err);
    return nullptr;
  };
  kvstore::OpOpts opts = {
      kvstore::WithErrorHandler(handler),
      end.empty() ? kvstore::WithPrefix() : kvstore::WithRange(std::string(end)),
      kvstore::WithFlags(kvstore::StrictlyMaster)};
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto r = call.kv().GetFullAndWatch(call.ctx(), prefix, opts);
  if (r.Err) {
    return {{}, nullptr, nullptr, Logged(Errorf(r.Err, "Failed to GetFullAndWatch: %v", r.Err))};
  }
  return r;
}

kvstore::GetFullAndWatchResult Engine::GetFullAndWatch(std::string_view prefix,
                                                       std::string_view end,
                                                       const kvstore::OpOpts& extra) {
  // The watch outlives the call: it runs under the session's context.
  Call call(*this, nullptr);
  if (!call) return {{}, nullptr, nullptr, NotConnected()};
  return FullAndWatch(call, prefix, end, extra);
}

base::Error Engine::WatchUntil(const base::Context& caller_ctx, KVer& item,
                               const std::function<bool(KVer&)>& pred) {
  const std::string key = item.GetKey();
  Log().Debugf("Watch item %s", key);
  // The context's end wins over whatever is ready with it: a reply, a record that satisfies the
  // predicate. It is looked at before anything is sent, after every reply and before success.
  auto ended = [&](const base::Context& ctx) -> base::Error {
    if (auto err = caller_ctx.Err()) {
      Log().Infof("Watch is closed (key=%s): %v:", key, err);
      return err;
    }
    // Only the session's stop ends the call's context before the caller's.
    if (ctx.IsDone()) return NotConnected();
    return nullptr;
  };
  if (auto err = ended(caller_ctx)) return err;
  Call call(*this, &caller_ctx);
  if (!call) return NotConnected();
  const base::Context& ctx = call.ctx();
  auto w = FullAndWatch(call, key);
  struct StopOnExit {
    kvstore::StopFunc& stop;
    ~StopOnExit() {
      if (stop) stop();
    }
  } stop_on_exit{w.Stop};
  if (auto err = ended(ctx)) return err;
  if (w.Err) return w.Err;

  // A deleted or expired pair carries no record; the caller waits for one that exists.
  auto holds = [&](const kvstore::KV& kv, const char* fmt) {
    if (kv.Gone()) return false;
    if (auto err = item.FromData(kv.Value, kv.Generation)) Bug(fmt, key, err);
    return pred(item);
  };
  for (const auto& kv : w.Response.KVs) {
    if (holds(*kv, "Failed to read get response (key=%s): %v")) return ended(ctx);
  }
  while (true) {
    auto r = w.Chan->Recv(ctx);
    if (auto err = ended(ctx)) return err;
    base::Error err;
    if (!r.ok() || r.value->Error) {
      err = r.ok() ? r.value->Error : ErrorWithCode(ExitCode::Unknown, "Unknown watch error");
      if (IsContextError(err)) {
        Log().Infof("Watch is closed (key=%s): %v:", key, err);
        return err;
      }
      return Logged(Errorf(err, "Watch error (key=%s)", key));
    }
    const kvstore::WatchResponse& resp = *r.value;
    if (resp.Closed) Bug("watch(%s) closed unexpectedly", key);
    Log().Debugf("Got watch response (key=%s, gen=%d)", key, resp.StorageGeneration);
    for (const auto& kv : resp.KVs) {
      if (holds(*kv, "Failed to read watch response (key=%s): %v")) return ended(ctx);
    }
  }
}

std::string Engine::GetNodeId() const { return NodeId.String(); }

base::Result<std::string> Engine::GetLocalAddr() const {
  // Held for the call: Stop releases the client only after it has taken the lock itself.
  base::MutexLock lock(calls_mu_);
  if (!connected_) return {"", base::NewError("TCM Engine: not connected")};
  return mds_->GetLocalAddr();
}

TargetSubsystem Engine::GetSubsystem() const {
  if (Config.Subsystem != SubsystemTCM && Config.Subsystem != SubsystemSCST) {
    // The fields say where the value comes from; the fatal line reaches standard error too.
    Log()
        .WithFields({{"file", options_.config_file}, {"key", "Subsystem"}, {"want", "SCST or TCM"}})
        .Fatalf("Invalid target subsystem %s", Config.Subsystem);
  }
  return Config.Subsystem;
}

base::Error Engine::ClusterError(base::Error err, std::string_view what) const {
  return ClusterErrorWith(std::move(err), what, false);
}

base::Error Engine::ClusterConnectError(base::Error err, std::string_view what) const {
  return ClusterErrorWith(std::move(err), what, true);
}

namespace {

// Where the storage library takes the cluster's metadata servers from, in words; empty when the
// library cannot say.
std::string ServersOrigin(const std::string& cluster_name) {
  namespace rpc = dwex_io::rpc;
  namespace dwexerr = dwex_io::dwexerr;
  const rpc::ClusterSource src = rpc::DescribeClusterSource(cluster_name);
  if (!src.known) return "";
  if (src.code == 0) {
    std::string servers;
    for (const auto& s : src.servers) servers += (servers.empty() ? "" : " ") + s;
    return base::Sprintf("metadata servers %s from %s", servers, src.file);
  }
  if (src.code == dwexerr::ErrNotFound->Code()) return "no address list " + src.file;
  if (src.code == dwexerr::ErrBadCluster->Code()) return "no metadata server in " + src.file;
  if (src.code == dwexerr::ErrInvParams->Code()) {
    if (src.file.empty()) return "a name the storage library refuses";
    return "a line that is not host:port in " + src.file;
  }
  return "";
}

}  // namespace

base::Error Engine::ClusterErrorWith(base::Error err, std::string_view what, bool servers) const {
  if (Config.ClusterName.empty()) {
    return Errorf(std::move(err), "%s cluster \"\" (ClusterName is empty in %s)", what,
                  options_.config_file);
  }
  const std::string origin = servers ? ServersOrigin(Config.ClusterName) : "";
  if (origin.empty()) {
    return Errorf(std::move(err), "%s cluster %q (ClusterName in %s)", what, Config.ClusterName,
                  options_.config_file);
  }
  return Errorf(std::move(err), "%s cluster %q (ClusterName in %s; %s)", what, Config.ClusterName,
                options_.config_file, origin);
}

base::Result<Portal> Engine::GetRedirectPortal() const {
  auto [portal, err] = ParsePortal(Config.RedirectPortal);
  if (err) return {{}, err};
  // Parsed as any number; the kernel's initiators can only reach a TCP port.
  if (portal.Port < 1 || portal.Port > 65535) {
    return {{},
            base::NewError(base::Sprintf("address %s: port %d is out of range: want 1 to 65535",
                                         Config.RedirectPortal, portal.Port))};
  }
  return {std::move(portal), nullptr};
}

void Engine::SetLogLevel(int64_t level) {
  dwex_io::log::SetLevel(static_cast<int>(level));
  core::SetLogLevel(level);
}

std::unique_ptr<Engine> LoadEngine(EngineOptions options) {
  InstallLibraryLogBridge();
  dwex_io::types::NodeId id;
  if (!id.LoadHostId(options.host_id_file)) {
    std::fputs("Failed to load host id\n", stderr);
    std::fputs((DescribeHostIdFile(options.host_id_file) + "\n").c_str(), stderr);
    base::ExitProcess(ExitStatus(ExitCode::Unknown));
  }
  auto [file, err] = ReadConfigFile(options.config_file);
  if (err) {
    std::fputs(base::Sprintf("Can't read orvane-target config: %s\n", err).c_str(), stderr);
    base::ExitProcess(ExitStatus(Err2ExitCode(err)));
  }
  InstallSettings(file.settings);
  auto engine = std::make_unique<Engine>(id, std::move(file.config), std::move(options));
  engine->SetLogLevel(engine->Config.DwexLogLevel);
  return engine;
}

void Engine::OpenLogFile(std::string_view log_file) {
  const std::string name =
      log_file.empty() ? std::string(kDefaultLogFileName) : std::string(log_file);
  const std::string& log_dir = Config.LogPath;
  // Opening the log makes its directory: a mistyped LogPath must not pass unseen.
  const bool made = ::access(log_dir.c_str(), F_OK) != 0;
  if (auto lerr = SetLogFile(log_dir + "/" + name)) {
    // Said where the lines go instead: a daemon under a unit has them in its journal.
    Log().Errorf("%v; the log goes to standard error", lerr);
  } else if (made) {
    Log().Infof("Made the log directory %s (LogPath in %s)", log_dir, options_.config_file);
  }
}

std::unique_ptr<Engine> NewEngine(std::string_view log_file, EngineOptions options) {
  auto engine = LoadEngine(std::move(options));
  engine->OpenLogFile(log_file);
  return engine;
}

bool IsNotConnected(const base::Error& err) {
  for (base::Error e = err; e; e = e->Unwrap()) {
    auto tcm = std::dynamic_pointer_cast<const TcmError>(e);
    if (tcm && tcm->S == kNotConnected) return true;
  }
  return false;
}

const base::Error ErrClusterNotMounted = base::NewError("Cannot locate mounted cluster");

std::string DescribeHostIdFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrText(base::PathErr("open", path, errno));
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return base::ErrText(base::PathErr("read", path, read_errno));
  constexpr const char* kWant = "want 16 lower-case hexadecimal digits";
  if (n == 0) return base::Sprintf("%s: empty; %s", path, kWant);
  std::string_view text(buf, static_cast<size_t>(n));
  if (text.back() == '\n') text.remove_suffix(1);
  const bool digits =
      text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (digits) return base::Sprintf("%s: %s refused by the storage library", path, text);
  // The id is no secret; a long file is shown in part.
  if (n == static_cast<ssize_t>(sizeof buf)) text = text.substr(0, 32);
  return base::Sprintf("%s: %q is not a host id; %s", path, text, kWant);
}

base::Result<std::string> ResolveAbsolute(std::string_view cluster_name, std::string_view path,
                                          std::string_view mounts_file) {
  const std::string file(mounts_file);
  std::FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) {
    return {"", Errorf(base::PathErr("open", file, errno), "Failed to open file")};
  }
  const std::string want = "orvane://" + std::string(cluster_name) + " ";
  char* buf = nullptr;
  size_t cap = 0;
  std::string mount_point;
  bool found = false;
  for (ssize_t n; (n = getline(&buf, &cap, f)) > 0;) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // The table is read with a bounded line buffer; a longer line ends the search.
    if (line.size() > kMaxMountsLine) break;
    if (line.substr(0, want.size()) != want) continue;
    line.remove_prefix(want.size());
    mount_point = std::string(line.substr(0, line.find(' ')));
    found = true;
    break;
  }
  std::free(buf);
  std::fclose(f);
  if (found) return {base::CleanPath(mount_point + "/" + std::string(path)), nullptr};
  return {"", ErrClusterNotMounted};
}

base::Result<Portal> ParsePortal(std::string_view hostport) {
  auto addr_err = [&](const char* why) -> base::Result<Portal> {
    if (hostport.empty()) return {{}, base::NewError(why)};
    return {{}, base::NewError(base::Sprintf("address %s: %s", hostport, why))};
  };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err(kMissingPort);
    if (end + 1 != i) {
      return addr_err(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addr_err(kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return addr_err("unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return addr_err("unexpected ']' in address");
  }
  std::string_view port = hostport.substr(i + 1);
  std::string_view digits = port;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return {{}, base::NewError(base::Sprintf("bad port format: %s", port))};
  }
  if (!port.empty() && port[0] == '-') value = -value;
  return {Portal{std::string(host), value}, nullptr};
}

}  // namespace core
