#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/event.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "dwex_io/dwexerr/dwexerr.h"
#include "kvstore/kvstore.h"
#include "kvstore/wire.h"

namespace kvstore {

namespace dwexerr = dwex_io::dwexerr;

namespace {

struct Built {
  std::unique_ptr<ReqMsg> msg;
  OpCtx req;
  base::Error err;
};

OpOpts With(OpOpts opts, OpOpt extra) {
  opts.push_back(std::move(extra));
  return opts;
}

base::Result<wire::Reply> Roundtrip(const base::Context& ctx, ReqMsg& m) {
  if (auto err = m.Submit(ctx)) return {{}, err};
  return wire::ParseReply(m.Response());
}

}  // namespace

struct Client::WatchState {
  uint64_t id = 0;
  bool registered = true;
  base::Context caller_ctx;
  base::Context ctx;  // the watch's own, derived from the caller's
  base::CancelFunc cancel;
  std::string key;
  OpOpts opts;
  WatchChan ch;
  std::shared_ptr<base::Event> done;
  std::optional<GetResponse> state;
  uint64_t gen = 0;
  std::chrono::nanoseconds delay{0};
  ErrorHandler handler;
  StateUpdateFn update;
  base::Event started;
  // WithKeysOnlyState: `state` holds stubs without values.
  bool keys_only = false;

  // The state from now on, as the watch keeps it.
  void SetState(std::optional<GetResponse> s) {
    if (keys_only && s) {
      for (auto& kv : s->KVs) kv = Stub(kv);
    }
    state = std::move(s);
  }
  void UpdateState(const KVPtr& kv) { state->Update(keys_only ? Stub(kv) : kv); }
  static KVPtr Stub(const KVPtr& kv) {
    if (kv->Value.empty()) return kv;
    auto stub = std::make_shared<KV>();
    stub->Key = kv->Key;
    stub->Generation = kv->Generation;
    stub->Flags = kv->Flags;
    stub->TTL = kv->TTL;
    return stub;
  }
};

std::unique_ptr<Client> NewClient(std::shared_ptr<MsgTransport> mds, ClientOptions options) {
  if (!mds) wire::Fatal("kv: mds is nil");
  return std::make_unique<Client>(std::move(mds), options);
}

Client::Client(std::shared_ptr<MsgTransport> mds, ClientOptions options)
    : mds_(std::move(mds)),
      options_(options),
      clock_(options.clock ? options.clock : &base::SystemClock()) {}

Client::~Client() {
  base::IgnoreError(Close(base::Background()));  // destroyed: nobody to tell
  ReapTasks(true);
}

base::Result<std::string> Client::GetLocalAddr() { return mds_->GetLocalAddr(); }

namespace {

// One request, one item; the client puts no size limit of its own on it.
Built NewMessage(MsgTransport& mds, Op op, std::string_view key, std::string_view val,
                 const OpOpts& opts) {
  Built b;
  b.req = wire::BuildRequest(op, key, val, false, opts);
  KV item;
  item.Key = b.req.key;
  item.Value = b.req.val;
  item.Generation = b.req.itemGen;
  item.Flags = b.req.itemFlags;
  item.TTL = std::chrono::seconds(static_cast<int64_t>(
      std::min<uint64_t>(b.req.ttl, std::numeric_limits<int64_t>::max() / 1000000000)));
  const uint64_t items = wire::ItemSize(item);
  // The sizes travel in 32-bit fields.
  if (items + wire::kHeaderSize > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    b.err = ErrMsgTooBig;
    return b;
  }
  auto [m, err] = mds.AllocMsg(kKvStoreMsgType, static_cast<int>(items + wire::kHeaderSize));
  if (err) {
    b.err = err;
    return b;
  }
  auto body = m->Body();
  wire::WriteHeader(body, b.req, static_cast<uint32_t>(mds.MaxMsgSize()),
                    static_cast<uint32_t>(items));
  wire::Kv2Item(body.subspan(wire::kHeaderSize), item);
  b.msg = std::move(m);
  return b;
}

}  // namespace

base::Result<PutResponse> Client::PutGen(const base::Context& ctx, Op op, std::string_view key,
                                         std::string_view value, const OpOpts& opts) {
  auto b = NewMessage(*mds_, op, key, value, opts);
  if (b.err) return {{}, b.err};
  auto [reply, err] = Roundtrip(ctx, *b.msg);
  if (err) return {{}, err};
  // The generation of the first item is the answer; a reply without one is malformed.
  if (reply.items.empty()) return {{}, dwexerr::ErrProtocol};
  return {{reply.storage_generation, reply.items.front().Generation}, nullptr};
}

base::Result<PutResponse> Client::Put(const base::Context& ctx, std::string_view key,
                                      std::string_view value, const OpOpts& opts) {
  auto [r, err] = PutGen(ctx, opPut, key, value, opts);
  if (err) return {{}, err};
  if (r.Generation == 0) return {{}, dwexerr::ErrMDSKVStoreGenOutdated};
  return {r, nullptr};
}

base::Result<PutResponse> Client::Create(const base::Context& ctx, std::string_view key,
                                         std::string_view value, const OpOpts& opts) {
  auto [r, err] = Put(ctx, key, value, With(opts, WithItemGeneration(1)));
  if (dwexerr::IsCode(err, dwexerr::ErrMDSKVStoreGenOutdated)) {
    return {{}, dwexerr::ErrExists};
  }
  return {r, err};
}

base::Result<KeepAliveResponse> Client::KeepAlive(const base::Context& ctx, std::string_view key,
                                                  const OpOpts& opts) {
  return PutGen(ctx, opKeepAlive, key, "", opts);
}

base::Result<DeleteResponse> Client::Delete(const base::Context& ctx, std::string_view key,
                                            const OpOpts& opts) {
  auto [r, err] = PutGen(ctx, opDelete, key, "", With(opts, WithFlags(Transactional)));
  if (err) return {{}, err};
  if (r.Generation == 0) return {{}, dwexerr::ErrNotFound};
  return {r, nullptr};
}

base::Result<GetResponse> Client::GetPage(const base::Context& ctx, std::string_view key,
                                          const OpOpts& opts) {
  auto b = NewMessage(*mds_, opGet, key, "", opts);
  if (b.err) return {{}, b.err};
  auto [reply, err] = Roundtrip(ctx, *b.msg);
  if (err) return {{}, err};
  GetResponse r;
  r.StorageGeneration = reply.storage_generation;
  r.More = (reply.flags & MoreData) != 0;
  r.KVs.reserve(reply.items.size());
  for (auto& kv : reply.items) r.KVs.push_back(std::make_shared<const KV>(std::move(kv)));
  return {std::move(r), nullptr};
}

base::Result<GetResponse> Client::Get(const base::Context& ctx, std::string_view key,
                                      const OpOpts& opts) {
  return GetPage(ctx, key, opts);
}

base::Result<MultiPutResponse> Client::Multi(const base::Context& ctx, Op op,
                                             std::span<const KV> kvs, const OpOpts& opts) {
  if (kvs.empty()) wire::Fatal("kv: zero items in multi command");
  OpCtx req = wire::BuildRequest(op, "", "", true, opts);
  uint64_t items = 0;
  for (const auto& kv : kvs) items += wire::ItemSize(kv);
  const int64_t max = mds_->MaxMsgSize();
  if (max < 0 || static_cast<uint64_t>(max) < items + wire::kHeaderSize) {
    return {{}, ErrMsgTooBig};
  }
  auto [m, err] = mds_->AllocMsg(kKvStoreMsgType, static_cast<int>(items + wire::kHeaderSize));
  if (err) return {{}, err};
  auto body = m->Body();
  wire::WriteHeader(body, req, static_cast<uint32_t>(max), static_cast<uint32_t>(items));
  size_t off = wire::kHeaderSize;
  for (const auto& kv : kvs) off += wire::Kv2Item(body.subspan(off), kv);
  auto [reply, rerr] = Roundtrip(ctx, *m);
  if (rerr) return {{}, rerr};
  MultiPutResponse r;
  r.StorageGeneration = reply.storage_generation;
  for (auto& kv : reply.items) r.Items.push_back({std::move(kv.Key), kv.Generation});
  return {std::move(r), nullptr};
}

base::Result<MultiPutResponse> Client::MultiPut(const base::Context& ctx, std::span<const KV> kvs,
                                                const OpOpts& opts) {
  auto [r, err] = Multi(ctx, opPut, kvs, opts);
  if (err) return {{}, err};
  // As for Put, an item generation of 0 is the store refusing the write: nothing was applied.
  for (const auto& it : r.Items) {
    if (it.Generation == 0) return {{}, dwexerr::ErrMDSKVStoreGenOutdated};
  }
  return {std::move(r), nullptr};
}

base::Result<MultiDeleteResponse> Client::MultiDelete(const base::Context& ctx,
                                                      std::span<const KV> kvs, const OpOpts& opts) {
  return Multi(ctx, opDelete, kvs, opts);
}

// The pages of a full read and their catch-up. Items the catch-up saw deleted or expired keep
// their flags here; GetFull drops them from what it hands out.
base::Result<GetResponse> Client::GetFullState(const base::Context& ctx, std::string_view key,
                                               const OpOpts& opts) {
  OpCtx scratch;
  scratch.op = opGet;
  scratch.key = std::string(key);
  for (const auto& opt : opts) {
    if (opt) opt(scratch);
  }
  const bool ranged = scratch.rangeReq || scratch.getRanged;

  GetResponse r;
  uint64_t first_gen = 0;
  int pages = 0;
  std::optional<std::string> last;
  while (true) {
    OpOpts page_opts = opts;
    if (last) {
      page_opts.push_back(WithFlags(SkipEqual));
      page_opts.push_back(WithContinue(*last));
    }
    auto [page, err] = GetPage(ctx, key, page_opts);
    if (err) return {{}, err};
    ++pages;
    if (first_gen == 0) first_gen = page.StorageGeneration;
    r.StorageGeneration = page.StorageGeneration;
    r.KVs.insert(r.KVs.end(), page.KVs.begin(), page.KVs.end());
    if (!page.More) break;
    // A cut-short page must name where to go on, and only a range can go on; anything else
    // would loop forever or misuse the request.
    if (page.KVs.empty() || !ranged) return {{}, dwexerr::ErrProtocol};
    last = page.KVs.back()->Key;
  }
  if (pages == 1) return {std::move(r), nullptr};

  OpOpts wopts = With(opts, WithFlags(NonBlocking));
  // The catch-up's state shares the items the read holds anyway: keeping keys only there would
  // build a stub of every item (36,000 at 4,000 volumes) on the reader's path and save nothing.
  wopts.push_back([](OpCtx& r) { r.watchKeysOnly = false; });
  // A catch-up the store could not replay reads the whole range again. That read is consistent
  // at its own generation and becomes the result: its changes cannot be merged, since a key
  // deleted meanwhile comes back with the generation it was read with, not that of its deletion.
  struct Reread {
    std::mutex mu;
    std::optional<GetResponse> state;
  };
  auto reread = std::make_shared<Reread>();
  StateUpdateFn update = [inner = MakeUpdateFn(ctx, std::string(key), wopts),
                          reread](const GetResponse* prev) {
    UpdateResult u = inner(prev);
    if (!u.err) {
      std::lock_guard lock(reread->mu);
      if (!reread->state) reread->state = *u.state;
    }
    return u;
  };
  // The catch-up's state shares the items (nobody changes one): the list is its own.
  auto w = StartWatch(ctx, std::string(key), wopts, r, first_gen, std::move(update),
                      /*registered=*/false);
  base::Error err;
  while (true) {
    auto got = w.Chan->Recv(ctx);
    if (got.status == base::ChanStatus::kCancelled) {
      err = ctx.Err();
      break;
    }
    if (!got.ok()) break;
    const WatchResponse& resp = *got.value;
    if (resp.Closed) {
      // Ended before it caught up: by an error, or by the client's Close.
      err = resp.Error ? resp.Error : base::ErrCanceled;
      break;
    }
    {
      std::lock_guard lock(reread->mu);
      if (reread->state) {
        r = std::move(*reread->state);
        break;
      }
    }
    if (resp.KVs.empty()) break;
    bool newer = false;
    for (const auto& kv : resp.KVs) {
      if (kv->Generation > r.StorageGeneration) {
        newer = true;
        break;
      }
      r.Update(kv);
    }
    if (newer) break;
  }
  w.Stop();
  // Let the catch-up finish here rather than linger with a full queue.
  while (w.Chan->Recv().ok()) {
  }
  // A catch-up cut short by the end of the context is no consistent result.
  if (!err && ctx.IsDone()) err = ctx.Err();
  if (err) return {{}, err};
  return {std::move(r), nullptr};
}

base::Result<GetResponse> Client::GetFull(const base::Context& ctx, std::string_view key,
                                          const OpOpts& opts) {
  auto [r, err] = GetFullState(ctx, key, opts);
  if (err) return {{}, err};
  std::erase_if(r.KVs, [](const KVPtr& kv) { return kv->Gone(); });
  return {std::move(r), nullptr};
}

GetFullAndWatchResult Client::GetFullAndWatch(const base::Context& ctx, std::string_view key,
                                              const OpOpts& opts) {
  auto [r, err] = GetFullState(ctx, key, opts);
  if (err) return {{}, nullptr, nullptr, err};
  // The watch's state shares the items with the caller's result rather than copying them: nobody
  // changes an item, and a caller that keeps the result (a watcher's view of the range) would
  // otherwise hold every record twice.
  auto w = StartWatch(ctx, std::string(key), opts, r, r.StorageGeneration,
                      MakeUpdateFn(ctx, std::string(key), opts), /*registered=*/true);
  std::erase_if(r.KVs, [](const KVPtr& kv) { return kv->Gone(); });
  return {std::move(r), std::move(w.Chan), std::move(w.Stop), nullptr};
}

WatchResult Client::Watch(const base::Context& ctx, std::string_view key, const OpOpts& opts) {
  OpCtx scratch;
  scratch.op = opWatchRange;
  scratch.key = std::string(key);
  for (const auto& opt : opts) {
    if (opt) opt(scratch);
  }
  if (scratch.storGen != 0) wire::Fatal("kv: can't use WithStorageGeneration with Watch()");
  return StartWatch(ctx, std::string(key), opts, std::nullopt, 0,
                    MakeUpdateFn(ctx, std::string(key), opts), /*registered=*/true);
}

Client::StateUpdateFn Client::MakeUpdateFn(const base::Context& ctx, std::string key, OpOpts opts) {
  opts.push_back(WithGetRanged());
  return [this, ctx, key = std::move(key), opts = std::move(opts)](const GetResponse* prev) {
    auto [next, err] = GetFull(ctx, key, opts);
    if (err) return UpdateResult{std::nullopt, {}, err};
    KVList changes = Diff(prev, &next);
    return UpdateResult{std::move(next), std::move(changes), nullptr};
  };
}

WatchResult Client::StartWatch(const base::Context& ctx, std::string key, OpOpts opts,
                               std::optional<GetResponse> state, uint64_t gen, StateUpdateFn update,
                               bool registered) {
  auto w = std::make_shared<WatchState>();
  auto [wctx, cancel] = base::WithCancel(ctx);
  w->registered = registered;
  w->caller_ctx = ctx;
  w->ctx = wctx;
  w->cancel = cancel;
  w->key = std::move(key);
  w->opts = std::move(opts);
  w->ch = std::make_shared<base::Chan<WatchResponse>>(1);
  w->done = std::make_shared<base::Event>();
  {
    OpCtx scratch;
    scratch.key = w->key;
    for (const auto& opt : w->opts) {
      if (opt) opt(scratch);
    }
    w->keys_only = scratch.watchKeysOnly;
  }
  w->SetState(std::move(state));
  w->gen = gen;
  w->delay = options_.retry_delay_initial;
  w->update = std::move(update);
  if (registered) {
    base::MutexLock lock(watchersLock);
    w->id = next_watch_id_++;
    watchers[w->id] = WatchContext{cancel, w->done};
  } else {
    base::MutexLock lock(catch_ups_mu_);
    w->id = next_catch_up_id_++;
    catch_ups_[w->id] = cancel;
  }
  ReapTasks(false);
  {
    auto task = std::make_unique<base::Task>("kv watch", [this, w] { RunWatch(w); });
    base::MutexLock lock(tasks_mu_);
    tasks_.push_back(std::move(task));
  }
  w->started.Wait();
  return {w->ch, cancel};
}

void Client::RunWatch(const std::shared_ptr<WatchState>& w) {
  if (!w->state) {
    auto r = w->update(nullptr);
    if (r.err) {
      StopWatcher(*w, r.err);
      w->started.Set();
      return;
    }
    w->SetState(std::move(r.state));
    w->gen = w->state->StorageGeneration;
  }
  w->started.Set();
  base::Error err;
  do {
    err = RetryFilter(*w, WatchCycle(*w));
  } while (!err);
  if (base::Is(err, base::ErrCanceled) && !w->caller_ctx.IsDone()) err = nullptr;
  StopWatcher(*w, err);
}

base::Error Client::WatchCycle(WatchState& w) {
  auto b = NewMessage(*mds_, opWatchRange, w.key, "", With(w.opts, WithStorageGeneration(w.gen)));
  if (b.err) return b.err;
  w.handler = b.req.watchHandleErrorFn;
  WatchResponse resp;
  std::optional<uint64_t> resume;
  if (auto err = b.msg->Submit(w.ctx)) {
    if (dwexerr::IsCode(err, dwexerr::ErrResponseTimeout)) return nullptr;
    if (!dwexerr::IsCode(err, dwexerr::ErrMDSKVStoreGenOutdated)) return err;
    // The store cannot replay from our generation: read it all again and report the difference.
    b.msg.reset();
    auto r = w.update(w.state ? &*w.state : nullptr);
    // A failed re-read keeps the last good state, so that the next one still reports what was
    // deleted meanwhile.
    if (r.err) return r.err;
    w.SetState(std::move(r.state));
    resp.StorageGeneration = w.state->StorageGeneration;
    resp.KVs = std::move(r.changes);
    // The re-read holds every change up to its generation, also those older than its newest
    // changed key: going on from that key would replay them.
    resume = resp.StorageGeneration;
  } else {
    auto [reply, perr] = wire::ParseReply(b.msg->Response());
    if (perr) return perr;
    b.msg.reset();
    resp.StorageGeneration = reply.storage_generation;
    if (!w.state) w.state.emplace();
    for (auto& item : reply.items) {
      auto kv = std::make_shared<const KV>(std::move(item));
      resp.KVs.push_back(kv);
      w.UpdateState(kv);
    }
  }
  const bool deliver = !resp.KVs.empty() || (b.req.msgFlags & NonBlocking);
  const uint64_t next = resume             ? *resume
                        : resp.KVs.empty() ? resp.StorageGeneration
                                           : resp.KVs.back()->Generation;
  if (deliver && w.ch->Send(std::move(resp), w.ctx) != base::ChanStatus::kOk) {
    return w.ctx.Err() ? w.ctx.Err() : base::ErrCanceled;
  }
  w.gen = next;
  return nullptr;
}

base::Error Client::RetryFilter(WatchState& w, const base::Error& err) {
  if (!err) {
    w.delay = options_.retry_delay_initial;
    return nullptr;
  }
  if (auto e = w.ctx.Err()) return e;
  if (dwexerr::IsCode(err, dwexerr::ErrNoMem) || !w.handler) return err;
  if (auto e = w.handler(err)) return e;
  w.delay = std::min(w.delay, options_.retry_delay_max);
  if (auto e = clock_->Sleep(w.ctx, w.delay)) return e;
  w.delay *= 2;
  return nullptr;
}

void Client::StopWatcher(WatchState& w, const base::Error& err) {
  WatchResponse last;
  last.Closed = true;
  last.Error = err;
  // Room in the queue takes the response at once: the end of the caller's context only cuts
  // short the wait for room, never a response the consumer has room for.
  if (!w.ch->TrySend(last)) {
    auto timer = clock_->NewTimer(options_.closeSendErrTimeout);
    base::Select(w.caller_ctx).Send(*w.ch, std::move(last)).OnTimer(*timer).Wait();
  }
  w.ch->Close();
  w.done->Set();
  if (w.registered) {
    base::MutexLock lock(watchersLock);
    watchers.erase(w.id);
  } else {
    base::MutexLock lock(catch_ups_mu_);
    catch_ups_.erase(w.id);
  }
}

base::Error Client::Close(const base::Context& ctx) {
  {
    // A catch-up retrying through an error handler would otherwise hold its caller, and whoever
    // waits for that caller, for as long as the service is away. Its caller waits for it.
    base::MutexLock lock(catch_ups_mu_);
    for (auto& [id, cancel] : catch_ups_) cancel();
  }
  base::MutexLock lock(watchersLock);
  for (auto& [id, wc] : watchers) wc.cancel();
  for (auto it = watchers.begin(); it != watchers.end();) {
    if (!it->second.done->Wait(ctx)) return ctx.Err();
    it = watchers.erase(it);
  }
  if (!watchers.empty()) {
    wire::Fatal(base::Sprintf("%d active watchers left after close", watchers.size()));
  }
  return nullptr;
}

void Client::ReapTasks(bool all) {
  std::vector<std::unique_ptr<base::Task>> finished;
  {
    base::MutexLock lock(tasks_mu_);
    if (all) {
      finished.swap(tasks_);
    } else {
      auto mid = std::stable_partition(tasks_.begin(), tasks_.end(),
                                       [](const auto& t) { return !t->Stopped().IsSet(); });
      std::move(mid, tasks_.end(), std::back_inserter(finished));
      tasks_.erase(mid, tasks_.end());
    }
  }
  for (auto& t : finished) t->Join();
}

}  // namespace kvstore
