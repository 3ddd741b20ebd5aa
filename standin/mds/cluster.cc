/*
 * Runs a small cluster of key-value servers in one process: several listening instances in front
 * of one shared store. Each instance has an accept thread, and each connection has a reader thread
 * that decodes and serves frames and a writer thread that drains a bounded queue. Requests that
 * cannot be answered yet wait in lists on Impl, and a ticker thread or a later write answers them.
 * The lists, the store and the settings are guarded by one mutex, mu. Replies are encoded into a
 * vector under mu and queued after it is released, so a slow peer does not hold up the store.
 */
#include "standin/mds/cluster.h"

#include <fcntl.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "standin/transport/net.h"

namespace standin::mds {

namespace code = transport::code;
using transport::Conn;
using transport::KvMessage;
using transport::Op;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxRequestLog = 100000;
// Period of the ticker. Watch timeouts and delayed requests are checked only on a tick, so either
// can come about this much late.
constexpr std::chrono::milliseconds kTick{10};

// Pause after an accept that failed for want of descriptors or memory: the waiting connection
// keeps the listener readable, and retrying at once would spin.
constexpr std::chrono::milliseconds kAcceptPause{100};

bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// One accepted connection. The reader thread runs ServeConn and the writer thread sends what
// Enqueue queued. The two meet through out and out_closed, under out_mu, which is separate from
// the cluster's mu so that writing to a peer needs no cluster lock.
struct ServerConn {
  std::shared_ptr<Conn> conn;
  uint64_t instance = 0;
  bool greeted = false;  // answered HELLO; guarded by the cluster's mu
  bool pinned = false;   // guarded by the cluster's mu
  uint32_t max_msg = 0;  // what the client accepts; guarded by the cluster's mu
  std::thread thread;
  std::atomic<bool> done{false};

  // Frames for the peer, written by the connection's own writer: a peer that stops reading
  // holds up only itself, and is dropped once its queue is full.
  base::Mutex out_mu;
  base::CondVar out_cv;
  std::deque<std::vector<uint8_t>> out ORV_GUARDED_BY(out_mu);
  size_t out_bytes ORV_GUARDED_BY(out_mu) = 0;
  bool out_closed ORV_GUARDED_BY(out_mu) = false;
  std::thread writer;

  // Never blocks. A frame that would overfill the queue ends the connection instead; the first
  // frame of an empty queue always fits.
  void Enqueue(std::vector<uint8_t> frame, size_t limit) {
    {
      base::MutexLock lock(out_mu);
      if (out_closed) return;
      // With a limit of 100 and 80 bytes queued, a frame of 30 makes 110 and closes the queue. On
      // an empty queue a frame of 150 still goes in, otherwise a reply larger than the limit could
      // not be sent at all.
      if (!out.empty() && out_bytes + frame.size() > limit) {
        CloseQueueLocked();
      } else {
        out_bytes += frame.size();
        out.push_back(std::move(frame));
        out_cv.Signal();
        return;
      }
    }
    out_cv.Signal();
    // Done after out_mu is released. The reader checks Dropped after each frame, so a request
    // already read is not served either.
    conn->Shutdown();
  }

  // Throws away what is queued, unlike StopWriter, which sets only the flag and lets the writer
  // drain the rest.
  void CloseQueueLocked() ORV_REQUIRES(out_mu) {
    out_closed = true;
    out.clear();
    out_bytes = 0;
  }

  void StartWriter(std::chrono::milliseconds stall) {
    writer = std::thread([this, stall] {
      while (true) {
        std::vector<uint8_t> frame;
        {
          base::MutexLock lock(out_mu);
          while (out.empty() && !out_closed) out_cv.Wait(out_mu);
          if (out.empty()) return;  // closed and drained
          frame = std::move(out.front());
          out.pop_front();
          // The frame leaves the count before it is written, so the limit covers what waits behind
          // it and not the frame in flight.
          out_bytes -= frame.size();
        }
        // Written without out_mu, so Enqueue can go on adding frames during a slow write. On
        // failure the queue is closed here, and later frames are discarded by Enqueue.
        if (conn->Write(frame.data(), frame.size(), stall)) {
          base::MutexLock lock(out_mu);
          CloseQueueLocked();
          return;
        }
      }
    });
  }

  // The connection was given up (its queue overflowed or its peer stopped taking bytes): what it
  // still sent is not served.
  bool Dropped() {
    base::MutexLock lock(out_mu);
    return out_closed;
  }

  // Takes no more frames; the writer ends once it wrote what was queued.
  void StopWriter() {
    {
      base::MutexLock lock(out_mu);
      out_closed = true;
    }
    out_cv.Signal();
    if (writer.joinable()) writer.join();
  }
};

struct Outgoing {
  std::shared_ptr<ServerConn> sc;
  std::vector<uint8_t> bytes;
};

// One listening endpoint. It can go down and come up again while its cfg and address stay; the
// descriptors, the stop context and the accept thread are new for each Listen.
struct Instance {
  InstanceConfig cfg;
  std::string address;  // "ip:port" once bound
  bool up = false;
  int listen_fd = -1;
  // Pipe that wakes the accept loop: Close writes a byte to wake[1] and AcceptLoop polls wake[0].
  int wake[2] = {-1, -1};
  std::thread accept_thread;
  // Ends the accept loop's pauses when the instance closes.
  base::Context stop = base::Background();
  base::CancelFunc cancel_stop;
  std::vector<std::shared_ptr<ServerConn>> conns;
};

// A watch that found no news when it was asked. WakeWatches answers it when its range changes,
// Tick when the deadline passes, and Forget drops it with its connection.
struct PendingWatch {
  std::shared_ptr<ServerConn> sc;
  KvMessage msg;
  // Reply size fixed when the watch was parked; a later change of settings does not alter it.
  size_t budget = 0;
  SteadyClock::time_point deadline;
};

struct Parked {  // a delayed or held request
  std::shared_ptr<ServerConn> sc;
  KvMessage msg;
  // Read for delayed requests only; a held one has no due time and waits for ReleaseHeld.
  SteadyClock::time_point due;
};

// State shared by the accept, connection and ticker threads and by the public methods. opts, clock
// and the list of instances are set up in the constructor and not changed later, so they are read
// without mu.
struct MdsCluster::Impl {
  ClusterOptions opts;
  base::Clock* clock = &base::SystemClock();
  mutable std::mutex mu;
  Store store;
  Settings settings;
  uint64_t master_id = 0;
  SteadyClock::time_point start_time = SteadyClock::now();
  int64_t clock_offset_ms = 0;
  int64_t last_sweep_ms = 0;
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<PendingWatch> watches;
  std::vector<Parked> delayed;
  std::vector<Parked> held;
  std::vector<Injection> injections;
  // The AfterPage trigger: once this many range pages have been served, after_page_writes are
  // applied. Zero means it is not armed.
  int after_page_n = 0;
  int pages_served = 0;
  std::vector<Write> after_page_writes;
  std::deque<RequestRecord> requests;
  std::thread ticker;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;

  // Hands every frame to its connection's writer; never blocks.
  void SendAll(std::vector<Outgoing>& out) {
    for (auto& o : out) o.sc->Enqueue(std::move(o.bytes), opts.out_queue_bytes);
    out.clear();
  }

  // ---- helpers, called with mu held ----

  int64_t NowMs() const {
    // With a virtual clock real time counts as 0, so time moves only through AdvanceClock.
    // Otherwise 1200 ms after construction with an offset of 5000 gives 6200.
    auto real =
        opts.virtual_clock
            ? int64_t{0}
            : std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start_time)
                  .count();
    return real + clock_offset_ms;
  }

  Instance* Find(uint64_t id) const {
    for (auto& in : instances) {
      if (in->cfg.id == id) return in.get();
    }
    return nullptr;
  }

  std::string StatusValue(const Instance& in) const {
    // The ordered JSON type keeps the keys in the order they are added here; the plain one would
    // sort them.
    nlohmann::ordered_json j;
    j["id"] = in.cfg.id;
    j["host_id"] = in.cfg.host_id;
    j["ipaddr"] = in.address;
    return j.dump();
  }

  // Needs mu held and master_id naming an existing instance, since the result of Find is used
  // unchecked. Start and SetMaster both check that first.
  void WriteMasterKey() {
    const Instance* m = Find(master_id);
    store.Put({KvItem{"_/cluster/master", StatusValue(*m), 0, 0, 0}}, NowMs(), RefuseMode::kError);
  }

  // Takes the smallest of up to four limits, where 0 in the last three means not set. With 65536
  // from the options, 32768 from the client's hello, 4096 in the request and 0 in the settings,
  // the result is 4096.
  uint32_t ReplyLimit(const ServerConn& sc, const KvMessage& msg) const {
    uint32_t limit = opts.max_msg_size;
    if (sc.max_msg != 0) limit = std::min(limit, sc.max_msg);
    if (msg.max_size != 0) limit = std::min(limit, msg.max_size);
    if (settings.max_reply != 0) limit = std::min(limit, settings.max_reply);
    return limit;
  }

  // An error goes back as a bare code for the request's xid. A success echoes the request's op and
  // carries the store's generation, read under the same mu as the items, so the two belong
  // together.
  void Reply(std::vector<Outgoing>& out, const std::shared_ptr<ServerConn>& sc, const KvMessage& req,
             const OpResult& r) {
    if (r.code != 0) {
      out.push_back({sc, transport::EncodeError(req.xid, r.code)});
      return;
    }
    KvMessage rep;
    rep.xid = req.xid;
    rep.op = req.op;
    rep.flags = r.flags;
    rep.storage_generation = store.generation();
    rep.items = r.items;
    out.push_back({sc, transport::EncodeKv(rep)});
  }

  void ReplyCode(std::vector<Outgoing>& out, const std::shared_ptr<ServerConn>& sc, const transport::RpcXid& xid,
                 uint32_t c) {
    out.push_back({sc, transport::EncodeError(xid, c)});
  }

  // Answers every pending watch cycle that now has news (or fell below the floor).
  void WakeWatches(std::vector<Outgoing>& out) {
    for (auto it = watches.begin(); it != watches.end();) {
      const auto& item = it->msg.items[0];
      if (it->msg.storage_generation < store.floor() ||
          store.HasChanges(item.key, item.value, it->msg.storage_generation)) {
        // The watch is answered from the generation its client sent, so one reply can carry
        // several writes. It is then removed: a watch gets a single answer and the client has to
        // ask again.
        auto r = store.WatchRange(item.key, item.value, it->msg.storage_generation, it->budget);
        Reply(out, it->sc, it->msg, r);
        it = watches.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A write the cluster makes itself. It passes kError and not settings.refuse_mode, so the
  // configured mode applies only to client requests.
  void ApplyWrite(const Write& w, std::vector<Outgoing>& out) {
    if (w.del) {
      store.Delete({KvItem{w.key, "", 0, 0, 0}}, RefuseMode::kError);
    } else {
      store.Put({KvItem{w.key, w.value, 0, w.ttl, w.flags}}, NowMs(), RefuseMode::kError);
    }
    WakeWatches(out);
  }

  // Serve reads items[0] without looking, so this check has to reject an empty list for every op
  // it accepts. The range ops may have an empty key, the others may not, and an unknown op falls
  // through to false.
  static bool ValidItems(const KvMessage& msg) {
    auto keyed = [&msg] {
      for (const auto& it : msg.items) {
        if (it.key.empty()) return false;
      }
      return true;
    };
    switch (static_cast<Op>(msg.op)) {
      case Op::kPut:
      case Op::kDelete:
        return !msg.items.empty() && keyed();
      case Op::kGet:
      case Op::kKeepAlive:
        return msg.items.size() == 1 && keyed();
      case Op::kGetRange:
      case Op::kWatchRange:
        return msg.items.size() == 1;
    }
    return false;
  }

  // Serves one decoded request (injections already applied).
  void Serve(const std::shared_ptr<ServerConn>& sc, const KvMessage& msg,
             std::vector<Outgoing>& out) {
    // Judged when the request is served, not when it arrived: a delayed or held request is
    // measured against the master of that later moment.
    if ((msg.flags & transport::kFlagStrictlyMaster) != 0 && sc->instance != master_id) {
      ReplyCode(out, sc, msg.xid, code::kMdsNotMaster);
      return;
    }
    if (!ValidItems(msg)) {
      ReplyCode(out, sc, msg.xid, code::kProtocol);
      return;
    }
    const uint32_t limit = ReplyLimit(*sc, msg);
    // Checked before the subtraction below, which is unsigned and would wrap to a huge budget. A
    // limit equal to the header size passes and leaves a budget of 0.
    if (limit < sizeof(transport::KvMsgHdr)) {
      ReplyCode(out, sc, msg.xid, code::kProtocol);
      return;
    }
    const size_t budget = limit - sizeof(transport::KvMsgHdr);
    const auto& first = msg.items[0];
    switch (static_cast<Op>(msg.op)) {
      case Op::kPut: {
        auto r = store.Put(msg.items, NowMs(), settings.refuse_mode);
        Reply(out, sc, msg, r);
        // The writer's own reply is put in the list first, then the watches this write answers, so
        // on a shared connection the reply is queued ahead of the news.
        if (r.code == 0) WakeWatches(out);
        return;
      }
      case Op::kGet:
        Reply(out, sc, msg, store.Get(first.key, budget));
        return;
      case Op::kGetRange: {
        auto r =
            store.GetRange(first.key, first.value, (msg.flags & transport::kFlagSkipEqual) != 0,
                           budget, settings.page_items);
        Reply(out, sc, msg, r);
        // With after_page_n at 2 the first page only counts, and the second is encoded and then
        // triggers the writes. They therefore show up from the next page on, as if another client
        // had written between two pages.
        if (after_page_n > 0 && ++pages_served == after_page_n) {
          // Disarmed before the writes are applied, so the trigger fires once until AfterPage arms
          // it again.
          after_page_n = 0;
          auto writes = std::move(after_page_writes);
          after_page_writes.clear();
          for (const auto& w : writes) ApplyWrite(w, out);
        }
        return;
      }
      case Op::kKeepAlive:
        Reply(out, sc, msg, store.KeepAlive(first, NowMs()));
        return;
      case Op::kDelete: {
        auto r = store.Delete(msg.items, settings.refuse_mode);
        Reply(out, sc, msg, r);
        if (r.code == 0) WakeWatches(out);
        return;
      }
      case Op::kWatchRange: {
        auto r = store.WatchRange(first.key, first.value, msg.storage_generation, budget);
        if (r.code != 0 || !r.items.empty() || (msg.flags & transport::kFlagNonBlocking) != 0) {
          Reply(out, sc, msg, r);
          return;
        }
        // mu is held from the look at the store to this line, so no write can slip in between and
        // go unnoticed. The wait runs on the steady clock, so a virtual clock does not stop it.
        watches.push_back({sc, msg, budget, SteadyClock::now() + settings.watch_wait});
        return;
      }
    }
    ReplyCode(out, sc, msg.xid, code::kProtocol);
  }

  void Log(const ServerConn& sc, const KvMessage& msg) {
    // Drops the oldest record once the log is full, so a long run keeps the latest 100000
    // requests.
    if (requests.size() >= kMaxRequestLog) requests.pop_front();
    requests.push_back(RequestRecord{msg.xid, msg.op, msg.flags, msg.storage_generation,
                                     msg.max_size, msg.items, sc.instance});
  }

  // Handles one frame of type 576 arriving on a working connection.
  void HandleKv(const std::shared_ptr<ServerConn>& sc, const std::vector<uint8_t>& frame,
                std::vector<Outgoing>& out) {
    auto [msg, err] = transport::DecodeKv(frame);
    if (err) {
      ReplyCode(out, sc, transport::PeekHeader(frame).xid, code::kProtocol);
      return;
    }
    // Logged before the injections are tried, so a request that is delayed, held or dropped is in
    // the log too. A frame that does not decode is not.
    Log(*sc, msg);
    for (auto it = injections.begin(); it != injections.end(); ++it) {
      // A filter that is not set matches any request. The first matching injection in the order
      // they were added is used, and one request uses up at most one.
      if (it->op && *it->op != msg.op) continue;
      if (it->instance && *it->instance != sc->instance) continue;
      if (it->key_prefix &&
          (msg.items.empty() ||
           msg.items[0].key.compare(0, it->key_prefix->size(), *it->key_prefix) != 0)) {
        continue;
      }
      // Copied because the erase on the next line can invalidate the iterator. A count of 2 serves
      // two requests, and the second removes the entry.
      Injection inj = *it;
      if (--it->count <= 0) injections.erase(it);
      switch (inj.action) {
        case Injection::Action::kCode:
          ReplyCode(out, sc, msg.xid, inj.code);
          return;
        case Injection::Action::kDelay:
          // When it falls due, Tick passes the request straight to Serve, so it is not logged
          // again and meets no further injection.
          delayed.push_back({sc, std::move(msg), SteadyClock::now() + inj.delay});
          return;
        case Injection::Action::kHold:
          held.push_back({sc, std::move(msg), {}});
          return;
        case Injection::Action::kDropConnection:
          sc->conn->Shutdown();
          return;
      }
    }
    Serve(sc, msg, out);
  }

  // Drops everything that waits on a connection that is gone.
  void Forget(const ServerConn* sc) {
    std::erase_if(watches, [sc](const PendingWatch& w) { return w.sc.get() == sc; });
    std::erase_if(delayed, [sc](const Parked& p) { return p.sc.get() == sc; });
    std::erase_if(held, [sc](const Parked& p) { return p.sc.get() == sc; });
  }

  void Tick() {
    std::vector<Outgoing> out;
    {
      std::lock_guard lock(mu);
      auto now = SteadyClock::now();
      // Timeouts go before the delayed requests below. A watch whose deadline has passed gets the
      // timeout even if a delayed write in this same tick would have given it news.
      for (auto it = watches.begin(); it != watches.end();) {
        if (it->deadline <= now) {
          ReplyCode(out, it->sc, it->msg.xid, code::kResponseTimeout);
          it = watches.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<Parked> due;
      for (auto it = delayed.begin(); it != delayed.end();) {
        if (it->due <= now) {
          due.push_back(std::move(*it));
          it = delayed.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& p : due) Serve(p.sc, p.msg, out);
      // With a virtual clock nothing expires by sweeping; AdvanceClock does it at the moment it
      // moves the time.
      if (!opts.virtual_clock) {
        int64_t now_ms = NowMs();
        // With a sweep period of 1000 and the last sweep at 5000, the next one runs on the first
        // tick at or after 6000.
        if (now_ms - last_sweep_ms >= opts.sweep_period.count()) {
          last_sweep_ms = now_ms;
          if (store.ExpireDue(now_ms) > 0) WakeWatches(out);
        }
      }
    }
    SendAll(out);
  }

  // ---- networking ----

  base::Error Listen(Instance& in) {
    // The first time this binds the configured address. After that the bound address is used
    // again, so an instance that comes back keeps its port and the status values in the store
    // still point to it.
    auto [hp, err] = transport::ParseHostPort(in.address.empty() ? in.cfg.listen : in.address);
    if (err) return err;
    auto [fd, lerr] = transport::ListenTcp(hp);
    if (lerr) return base::Wrap(lerr, base::Sprintf("mds %d: listen", in.cfg.id));
    auto [name, nerr] = transport::SockName(fd);
    if (nerr) {
      ::close(fd);
      return nerr;
    }
    if (::pipe2(in.wake, O_CLOEXEC) != 0) {
      ::close(fd);
      return base::ErrnoError(errno);
    }
    // The descriptors and the stop context are set before the thread starts, because AcceptLoop
    // reads them without mu.
    std::lock_guard lock(mu);
    in.listen_fd = fd;
    in.address = name;
    in.up = true;
    auto [stop, cancel] = base::WithCancel(base::Background());
    in.stop = stop;
    in.cancel_stop = cancel;
    in.accept_thread = std::thread([this, &in] { AcceptLoop(in); });
    return nullptr;
  }

  // Stops accepting and ends every connection of the instance.
  void Close(Instance& in) {
    std::vector<std::shared_ptr<ServerConn>> conns;
    {
      std::lock_guard lock(mu);
      if (!in.up) return;
      in.up = false;
      // Taking the list away means the accept loop no longer finds these connections, so each
      // thread is joined by one side only.
      conns.swap(in.conns);
      // Keeps the ticker from answering their parked requests from here on. ServeConn calls Forget
      // again as it ends, for anything parked after this point.
      for (auto& sc : conns) Forget(sc.get());
    }
    char b = 0;
    (void)!::write(in.wake[1], &b, 1);
    if (in.cancel_stop) in.cancel_stop();
    // The descriptors are closed only after this join, since the loop may still be polling them
    // and a closed number can be reused for something else.
    if (in.accept_thread.joinable()) in.accept_thread.join();
    ::close(in.listen_fd);
    ::close(in.wake[0]);
    ::close(in.wake[1]);
    in.listen_fd = in.wake[0] = in.wake[1] = -1;
    // Shut down as a group before the first join, so the connections wind down side by side
    // instead of one after another.
    for (auto& sc : conns) sc->conn->Shutdown();
    for (auto& sc : conns) {
      if (sc->thread.joinable()) sc->thread.join();
    }
  }

  void AcceptLoop(Instance& in) {
    while (true) {
      pollfd p[2] = {{in.listen_fd, POLLIN, 0}, {in.wake[0], POLLIN, 0}};
      // The timeout lets the loop collect finished connections even when no new client comes.
      int r = ::poll(p, 2, 100);
      if (r > 0 && (p[1].revents & POLLIN) != 0) break;
      std::vector<std::shared_ptr<ServerConn>> finished;
      {
        std::lock_guard lock(mu);
        std::erase_if(in.conns, [&finished](const std::shared_ptr<ServerConn>& sc) {
          // ServeConn sets done as its last step, so the join below waits only for the thread to
          // return.
          if (!sc->done.load()) return false;
          finished.push_back(sc);
          return true;
        });
      }
      for (auto& sc : finished) sc->thread.join();
      if (r <= 0 || (p[0].revents & POLLIN) == 0) continue;
      int fd = opts.accept ? opts.accept(in.listen_fd)
                           : ::accept4(in.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Other accept errors, such as a client that gave up early, go straight back to the poll.
        if (OutOfResources(errno)) {
          // Ends early only when the instance closes, which the next poll sees.
          base::IgnoreError(clock->Sleep(in.stop, kAcceptPause));
        }
        continue;
      }
      auto sc = std::make_shared<ServerConn>();
      sc->conn = std::make_shared<Conn>(fd);
      sc->instance = in.cfg.id;
      std::lock_guard lock(mu);
      if (!in.up || stopping) continue;  // fd closed with the Conn
      // The connection is listed and its threads are assigned under one hold of mu, so Close,
      // which takes the list under mu, finds both ready to be joined.
      in.conns.push_back(sc);
      sc->StartWriter(opts.write_stall);
      sc->thread = std::thread([this, sc] { ServeConn(sc); });
    }
  }

  // The refusals written here are best effort: the connection is dropped right after.
  bool Hello(const std::shared_ptr<ServerConn>& sc, const std::vector<uint8_t>& frame) {
    auto [hello, err] = transport::DecodeHello(frame);
    if (err) {
      Send(sc, transport::EncodeError(transport::PeekHeader(frame).xid, code::kProtocol));
      return false;
    }
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      delay = settings.hello_delay;
    }
    auto until = SteadyClock::now() + delay;
    // Sleeps in slices of at most one tick, so that Stop does not have to wait for a long
    // hello_delay.
    while (SteadyClock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (stopping) return false;
      }
      std::this_thread::sleep_for(
          std::min<SteadyClock::duration>(kTick, until - SteadyClock::now()));
    }
    transport::HelloAck ack;
    ack.xid = hello.xid;
    ack.max_msg_size = opts.max_msg_size;
    ack.instance_id = sc->instance;
    const bool own_cluster = hello.cluster_name == opts.cluster_name;
    {
      // One step with what a master change reads: a connection greeted before the change is
      // judged by the answer it got, one greeted after gets the new master in its answer.
      std::lock_guard lock(mu);
      ack.is_master = sc->instance == master_id;
      // With the master down the address is left unset, and the client is not sent to a listener
      // that is closed.
      if (const Instance* m = Find(master_id); m && m->up) ack.master_addr = m->address;
      if (own_cluster) {
        sc->pinned = hello.pinned;
        sc->max_msg = hello.max_msg_size;
        sc->greeted = true;
      }
    }
    if (!own_cluster) {
      ack.status = code::kBadCluster;
      Send(sc, transport::EncodeHelloAck(ack));
      return false;
    }
    Send(sc, transport::EncodeHelloAck(ack));
    return true;
  }

  void Send(const std::shared_ptr<ServerConn>& sc, std::vector<uint8_t> frame) {
    sc->Enqueue(std::move(frame), opts.out_queue_bytes);
  }

  void ServeConn(const std::shared_ptr<ServerConn>& sc) {
    // A local copy that only this thread uses; the flag on the ServerConn is for SetMaster, which
    // reads it under mu.
    bool greeted = false;
    while (true) {
      auto [frame, err] = sc->conn->ReadFrame(opts.max_msg_size);
      if (err) {
        // A frame whose length cannot be right: answer it, then give up on the stream.
        if (!frame.empty() && transport::CodeOf(err) == code::kProtocol) {
          Send(sc, transport::EncodeError(transport::PeekHeader(frame).xid, code::kProtocol));
        }
        break;
      }
      if (sc->Dropped()) break;
      auto h = transport::PeekHeader(frame);
      if (!greeted) {
        // Anything sent before the hello is refused with kAuth and ends the connection. A second
        // hello later on is just an unexpected type and gets kProtocol, with the connection kept.
        if (h.type != transport::kMsgHello) {
          Send(sc, transport::EncodeError(h.xid, code::kAuth));
          break;
        }
        if (!Hello(sc, frame)) break;
        greeted = true;
        continue;
      }
      std::vector<Outgoing> out;
      if (h.type == transport::kMsgKvStore) {
        std::lock_guard lock(mu);
        HandleKv(sc, frame, out);
      } else {
        out.push_back({sc, transport::EncodeError(h.xid, code::kProtocol)});
      }
      // mu was released at the end of the branch above, so queueing the replies does not hold it.
      SendAll(out);
    }
    // What was answered last (a refusal) still goes out before the connection ends.
    sc->StopWriter();
    // Comes after StopWriter, which waits for the writer; the other way round the last reply could
    // be cut off.
    sc->conn->Shutdown();
    std::lock_guard lock(mu);
    Forget(sc.get());
    sc->done = true;
  }
};

MdsCluster::MdsCluster(ClusterOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
  auto& o = impl_->opts;
  // Without configured instances the cluster has a single one, and without a master_id the first
  // instance is the master.
  if (o.instances.empty()) o.instances.push_back(InstanceConfig{1, "mds1", "0000000000000001"});
  impl_->settings = o.settings;
  if (o.clock != nullptr) impl_->clock = o.clock;
  impl_->master_id = o.master_id != 0 ? o.master_id : o.instances[0].id;
  for (const auto& cfg : o.instances) {
    auto in = std::make_unique<Instance>();
    in->cfg = cfg;
    impl_->instances.push_back(std::move(in));
  }
}

MdsCluster::~MdsCluster() { Stop(); }

base::Error MdsCluster::Start() {
  auto& im = *impl_;
  if (im.started) return base::NewError("mds: already started");
  if (im.Find(im.master_id) == nullptr) {
    return base::Errorf("mds: master %d is not an instance", im.master_id);
  }
  auto alnum = [](const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  };
  if (!alnum(im.opts.cluster_name)) {
    return base::Errorf("mds: cluster name %q is not alphanumeric", im.opts.cluster_name);
  }
  for (auto& in : im.instances) {
    if (!alnum(in->cfg.name)) return base::Errorf("mds: name %q is not alphanumeric", in->cfg.name);
  }
  // Not cleared by Stop or by a failed Listen, so a cluster object can be started once.
  im.started = true;
  for (auto& in : im.instances) {
    if (auto err = im.Listen(*in)) {
      // Closes the instances that were already listening; for the others Close returns at once.
      Stop();
      return err;
    }
  }
  {
    // Written after every instance is bound, because the values contain the real addresses.
    std::lock_guard lock(im.mu);
    std::vector<KvItem> keys;
    for (auto& in : im.instances) {
      keys.push_back(KvItem{"_/cluster/" + im.opts.cluster_name + "/mds/" + in->cfg.name,
                            im.StatusValue(*in), 0, 0, 0});
    }
    im.store.Put(keys, im.NowMs(), RefuseMode::kError);
    im.WriteMasterKey();
  }
  im.ticker = std::thread([&im] {
    std::unique_lock lock(im.mu);
    while (!im.stopping) {
      im.cv.wait_for(lock, kTick);
      if (im.stopping) break;
      // Tick takes mu itself, so it has to be free here. A spurious wakeup only makes a tick come
      // early.
      lock.unlock();
      im.Tick();
      lock.lock();
    }
  });
  return nullptr;
}

void MdsCluster::Stop() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mu);
    if (!im.started || im.stopping) return;
    im.stopping = true;
    im.cv.notify_all();
  }
  // Joined without mu, which the ticker needs to finish its tick. It ends before the instances are
  // closed.
  if (im.ticker.joinable()) im.ticker.join();
  for (auto& in : im.instances) im.Close(*in);
}

const std::string& MdsCluster::cluster_name() const { return impl_->opts.cluster_name; }

std::string MdsCluster::Address(uint64_t id) const {
  std::lock_guard lock(impl_->mu);
  const Instance* in = impl_->Find(id);
  return in ? in->address : "";
}

std::vector<std::string> MdsCluster::Addresses() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& in : impl_->instances) out.push_back(in->address);
  return out;
}

// Needs no lock, as the ids are fixed in the constructor.
std::vector<uint64_t> MdsCluster::InstanceIds() const {
  std::vector<uint64_t> out;
  for (auto& in : impl_->instances) out.push_back(in->cfg.id);
  return out;
}

Status MdsCluster::GetStatus() const {
  auto& im = *impl_;
  std::lock_guard lock(im.mu);
  Status s;
  s.generation = im.store.generation();
  s.floor = im.store.floor();
  s.master = im.master_id;
  for (auto& in : im.instances) {
    // A connection that has ended stays in the list until the accept loop collects it, so those
    // are left out of the count.
    size_t n = std::count_if(in->conns.begin(), in->conns.end(),
                             [](const auto& sc) { return !sc->done.load(); });
    s.instances.push_back(InstanceStatus{in->cfg.id, in->cfg.name, in->cfg.host_id, in->address,
                                         in->up, in->cfg.id == im.master_id, n});
    s.connections += n;
  }
  return s;
}

base::Result<uint64_t> MdsCluster::Put(const Write& write) {
  auto& im = *impl_;
  if (write.key.empty()) return {0, base::NewError("mds: empty key")};
  std::vector<Outgoing> out;
  OpResult r;
  {
    std::lock_guard lock(im.mu);
    if (write.del) {
      r = im.store.Delete({KvItem{write.key, "", 0, 0, 0}}, RefuseMode::kError);
      // The store reports deleting a missing key as a success with generation 0; callers of this
      // method get kNotFound.
      if (r.code == 0 && r.items[0].generation == 0) r.code = code::kNotFound;
    } else {
      r = im.store.Put({KvItem{write.key, write.value, 0, write.ttl, write.flags}}, im.NowMs(),
                       RefuseMode::kError);
    }
    if (r.code == 0) im.WakeWatches(out);
  }
  impl_->SendAll(out);
  if (r.code != 0) return {0, transport::CodeErr(r.code)};
  return {r.items[0].generation, nullptr};
}

base::Result<KvItem> MdsCluster::Get(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  auto r = impl_->store.Get(key);
  if (r.code != 0) return {{}, transport::CodeErr(r.code)};
  return {r.items[0], nullptr};
}

// Goes through Put with del set, so watches are woken and a missing key is reported in one place.
base::Result<uint64_t> MdsCluster::Delete(const std::string& key) {
  Write w;
  w.key = key;
  w.del = true;
  return Put(w);
}

std::vector<Entry> MdsCluster::Dump(const std::string& prefix) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Entry> out;
  // The entries are sorted by key, so the matches stand together. For prefix "a/" and keys "a",
  // "a/1", "a/2" and "b" the scan starts at "a/1" and stops at "b". An empty prefix returns
  // everything.
  for (auto it = impl_->store.entries().lower_bound(prefix); it != impl_->store.entries().end();
       ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    out.push_back(it->second);
  }
  return out;
}

base::Error MdsCluster::SetMaster(uint64_t id) {
  auto& im = *impl_;
  std::vector<Outgoing> out;
  std::vector<std::shared_ptr<ServerConn>> drop;
  {
    std::lock_guard lock(im.mu);
    Instance* next = im.Find(id);
    if (next == nullptr) return base::Errorf("mds: no instance %d", id);
    const uint64_t old = im.master_id;
    im.master_id = id;
    im.WriteMasterKey();
    // This and the compaction also run when id is already the master; only the dropping of watches
    // and connections below depends on a real change.
    im.store.ExpireOnMasterChange();
    if (im.settings.compact_on_master_change) im.store.Compact();
    if (old != id) {
      for (auto it = im.watches.begin(); it != im.watches.end();) {
        // A strict watch on the old master could no longer be served there, so it is refused now.
        // This comes before WakeWatches, which would otherwise answer it with the new master key.
        if (it->sc->instance == old && (it->msg.flags & transport::kFlagStrictlyMaster) != 0) {
          im.ReplyCode(out, it->sc, it->msg.xid, code::kMdsNotMaster);
          it = im.watches.erase(it);
        } else {
          ++it;
        }
      }
      if (Instance* prev = im.Find(old)) {
        for (auto& sc : prev->conns) {
          // One still greeting learns the new master from its answer; a pinned one stays.
          if (sc->greeted && !sc->pinned) drop.push_back(sc);
        }
      }
    }
    im.WakeWatches(out);
    for (auto& sc : drop) im.Forget(sc.get());
  }
  impl_->SendAll(out);
  // Unpinned clients follow the master: their connection ends and they find the new one.
  for (auto& sc : drop) sc->conn->Shutdown();
  return nullptr;
}

// Leaves master_id alone even when the master goes down; a new master is chosen only by SetMaster.
// The data stays too, since the store belongs to the cluster and not to the instance.
base::Error MdsCluster::MdsDown(uint64_t id) {
  Instance* in = impl_->Find(id);
  if (in == nullptr) return base::Errorf("mds: no instance %d", id);
  impl_->Close(*in);
  return nullptr;
}

base::Error MdsCluster::MdsUp(uint64_t id) {
  auto& im = *impl_;
  Instance* in = im.Find(id);
  if (in == nullptr) return base::Errorf("mds: no instance %d", id);
  {
    std::lock_guard lock(im.mu);
    // An instance that is already up counts as success, and so does a cluster that is not running,
    // where nothing is opened.
    if (in->up || im.stopping || !im.started) return nullptr;
  }
  if (in->accept_thread.joinable()) in->accept_thread.join();
  return im.Listen(*in);
}

base::Error MdsCluster::Expire(const std::string& key) {
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->store.ExpireKey(key)) return transport::CodeErr(code::kNotFound);
    impl_->WakeWatches(out);
  }
  impl_->SendAll(out);
  return nullptr;
}

void MdsCluster::AdvanceClock(std::chrono::milliseconds d) {
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(impl_->mu);
    // Works with a real clock as well, where the offset is added to the elapsed time. Watch
    // deadlines and injected delays use the steady clock and do not move.
    impl_->clock_offset_ms += d.count();
    if (impl_->store.ExpireDue(impl_->NowMs()) > 0) impl_->WakeWatches(out);
  }
  impl_->SendAll(out);
}

void MdsCluster::Compact() {
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(impl_->mu);
    impl_->store.Compact();
    // Compaction can raise the floor above the generation a watch waits on, and such a watch has
    // to be answered now.
    impl_->WakeWatches(out);
  }
  impl_->SendAll(out);
}

Settings MdsCluster::GetSettings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->settings;
}

void MdsCluster::Set(const Settings& settings) {
  std::lock_guard lock(impl_->mu);
  // Takes effect from the next request; a parked watch keeps the deadline and budget it was given.
  impl_->settings = settings;
}

void MdsCluster::Inject(const Injection& injection) {
  std::lock_guard lock(impl_->mu);
  if (injection.count > 0) impl_->injections.push_back(injection);
}

void MdsCluster::ClearInjections() {
  std::lock_guard lock(impl_->mu);
  impl_->injections.clear();
}

void MdsCluster::ReleaseHeld() {
  std::vector<Outgoing> out;
  {
    std::lock_guard lock(impl_->mu);
    auto held = std::move(impl_->held);
    impl_->held.clear();
    // Served in the order they were held, under one hold of mu, so no other client's request comes
    // between them. Injections are not tried again, so none of these can be held a second time.
    for (auto& p : held) impl_->Serve(p.sc, p.msg, out);
  }
  impl_->SendAll(out);
}

void MdsCluster::AfterPage(int n, std::vector<Write> writes) {
  std::lock_guard lock(impl_->mu);
  impl_->after_page_n = n;
  // Counting starts again here, so n means pages from this call on. An n of 0 disarms the trigger.
  impl_->pages_served = 0;
  impl_->after_page_writes = std::move(writes);
}

std::vector<Change> MdsCluster::History(const std::string& prefix, uint64_t since) const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.History(prefix, since);
}

std::vector<RequestRecord> MdsCluster::Requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->requests.begin(), impl_->requests.end()};
}

void MdsCluster::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace standin::mds
