#include "cmd/orvane-target/pr.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ostream>

#include "base/backoff.h"
#include "base/sprintf.h"
#include "cmd/orvane-target/helpers.h"
#include "cmd/orvane-target/stream.h"
#include "cmd/orvane-target/tool.h"
#include "pkg/core/errors.h"
#include "pkg/core/kvio.h"
#include "pkg/core/log.h"
#include "pkg/core/reservation.h"
#include "pkg/rest/auth.h"

namespace cmd::orvane_target {

namespace {

// The unlock waits for the manager's store write and the monitors' cache invalidation.
constexpr std::chrono::seconds kUnlockRequestTimeout{17};

}  // namespace

std::array<char, PrHeader::kSize> PrHeader::Pack() const {
  std::array<char, kSize> out{};
  for (int i = 0; i < 4; i++) out[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  out[4] = static_cast<char>(status);
  for (int i = 0; i < 3; i++) out[5 + i] = static_cast<char>(reserved[i]);
  for (int i = 0; i < 8; i++) out[8 + i] = static_cast<char>((reserved2 >> (8 * i)) & 0xff);
  return out;
}

PrHeader PrHeader::Unpack(const char* data) {
  auto byte = [data](int i) { return static_cast<uint8_t>(data[i]); };
  PrHeader h;
  for (int i = 0; i < 4; i++) h.size |= static_cast<uint32_t>(byte(i)) << (8 * i);
  h.status = byte(4);
  for (int i = 0; i < 3; i++) h.reserved[i] = byte(5 + i);
  for (int i = 0; i < 8; i++) h.reserved2 |= static_cast<uint64_t>(byte(8 + i)) << (8 * i);
  return h;
}

std::string PrHeader::ToString() const {
  return base::Sprintf("{%d %d [%d %d %d] %d}", size, status, reserved[0], reserved[1], reserved[2],
                       reserved2);
}

PrCmdStatus PrStatusOf(const base::Error& err) {
  if (!err) return PR_CMD_STATUS_OK;
  switch (core::Err2ExitCode(err)) {
    case core::ExitCode::Busy:
      return PR_CMD_STATUS_PREEMPT;
    case core::ExitCode::Timeout:
      return PR_CMD_STATUS_TIMEOUT;
    case core::ExitCode::NotExist:
      return PR_CMD_STATUS_NOT_EXISTS;
    default:
      return PR_CMD_STATUS_UNKNOWN;
  }
}

namespace {

// Reads exactly n bytes into out: until they are there, a read fails or the input ends.
base::Error ReadFull(int fd, size_t n, std::string* out) {
  out->clear();
  // Grown as bytes arrive: n comes from the input and is not trusted for an allocation.
  char buf[4096];
  while (out->size() < n) {
    const size_t want = std::min(sizeof buf, n - out->size());
    ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::PathErr("read", "/dev/stdin", errno);
    }
    if (got == 0) break;
    out->append(buf, static_cast<size_t>(got));
  }
  if (out->size() < n) {
    return base::NewError(base::Sprintf("Failed to read %d bytes - read %d", n, out->size()));
  }
  return nullptr;
}

// The unlock's input: header and blob.
base::Error ReadUnlockInput(int in, std::string* blob) {
  std::string head;
  if (auto err = ReadFull(in, PrHeader::kSize, &head)) {
    return core::NewErrorf(err, core::ExitCode::InvParams, "Failed read header: err=%v", err);
  }
  PrHeader h = PrHeader::Unpack(head.data());
  core::Log().Debugf("PR read header completed: %v", h.ToString());
  if (auto err = ReadFull(in, h.size, blob)) {
    return core::NewErrorf(err, core::ExitCode::InvParams, "Failed read blob: err=%v", err);
  }
  core::Log().Debugf("PR read blob with size=%d completed", blob->size());
  return nullptr;
}

// The reply: the header, then the blob unless it is empty.
base::Error WriteReply(std::ostream& out, const std::string& blob, PrCmdStatus status) {
  PrHeader h;
  h.size = static_cast<uint32_t>(blob.size());
  h.status = status;
  auto packed = h.Pack();
  out.write(packed.data(), packed.size());
  out.flush();
  base::Error err = StreamError(out);
  if (!err && !blob.empty()) {
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    out.flush();
    err = StreamError(out);
  }
  core::Log().Infof("PR written blob size %d, status=%d err=%v", blob.size(), status, err);
  return err;
}

// An unknown volume is the caller's mistake; everything else a failure.
base::Level FailureLevel(const base::Error& err) {
  return core::Err2ExitCode(err) == core::ExitCode::NotExist ? base::Level::kWarning
                                                             : base::Level::kError;
}

}  // namespace

base::Error PrAction(Invocation& inv, const std::string& cmd) {
  Env& env = inv.env;
  const std::string volume = inv.opts.Text("volume");
  const uint64_t lock = inv.opts.Uint("lock");
  const std::string node = env.engine->GetNodeId();

  std::string blob;
  if (cmd == "write-unlock") {
    if (auto err = ReadUnlockInput(inv.in, &blob)) {
      core::Log().Errorf("%v", err);
      return err;
    }
  } else if (cmd == "write-lock" && lock == 0) {
    return base::NewError("lock id not provided");
  }

  const auto budget = env.engine->Config.GetPrResponseTimeout();
  base::RetryOptions retry;
  retry.budget = budget;
  retry.clock = env.clock;
  std::unique_ptr<rest::Client> client;
  std::string reply;
  // Whether the last failure was the manager's own error record (kept as it is) rather than a
  // missing answer.
  bool manager_answered = false;
  bool no_manager = false;
  base::Error err = base::Retry(base::Background(), retry, [&]() -> base::Error {
    manager_answered = false;
    no_manager = false;
    if (!client) {
      // The manager takes reservation calls only from the address this node publishes.
      auto [c, cerr] = ConnectToManager(env, /*from_published_address=*/true);
      if (cerr) {
        core::Log().Errorf("%v", cerr);
        no_manager = true;
        return cerr;
      }
      client = std::move(c);
    }
    base::Error e;
    if (cmd == "read") {
      auto [r, rerr] = client->PrRead(volume, node);
      e = rerr;
      if (e) {
        core::Log().Print(FailureLevel(e), base::Sprintf("rest.PrRead(%s) failed: %v", volume, e));
      } else {
        reply = r.Data;
      }
    } else if (cmd == "write-lock") {
      core::ReservationLock l;
      l.NodeId = node;
      l.Uid = lock;
      auto [r, rerr] = client->PrWriteLock(volume, l);
      e = rerr;
      if (e) {
        core::Log().Print(FailureLevel(e),
                          base::Sprintf("rest.PrWriteLock(%s, %d) failed: %v", volume, lock, e));
      } else {
        reply = r.Data;
      }
    } else {
      core::VolumeReservation r;
      r.VolumeID = volume;
      r.WrLock.NodeId = node;
      r.WrLock.Uid = lock;
      r.Data = blob;
      client->Timeout(kUnlockRequestTimeout);
      e = client->PrWriteUnlock(r);
      if (e) {
        core::Log().Print(FailureLevel(e),
                          base::Sprintf("rest.PrWriteUnlock(%s, %d) failed: %v", volume, lock, e));
      }
    }
    if (!e) return nullptr;
    // A Busy before the proof was checked is no word on the reservation: no answer yet.
    manager_answered = base::As<core::TcmError>(e) != nullptr && !rest::BusyForItsProof(e);
    // Without an answer the manager may have moved: look it up again next time.
    if (!manager_answered) client.reset();
    if (cmd == "write-unlock" && manager_answered &&
        core::Err2ExitCode(e) == core::ExitCode::Busy) {
      return base::Final(e);
    }
    // A volume the store holds no record of either is no volume of a target: waiting out the
    // budget helps nothing. (The manager lags the store only for a volume attached a moment ago.)
    if (manager_answered && core::Err2ExitCode(e) == core::ExitCode::NotExist &&
        core::IsNotExist(env.kvio->GetVolume(volume).err)) {
      return base::Final(e);
    }
    return e;
  });
  if (err && !manager_answered && !no_manager) {
    err = core::ErrorfWithCode(core::ExitCode::Timeout, "REST request timed out(%f)",
                               std::chrono::duration<double>(budget).count());
  }
  if (err) {
    core::Log().Print(FailureLevel(err), base::Sprintf("REST request err: %v", err));
    reply.clear();
  }
  if (cmd == "write-unlock") reply.clear();
  return WriteReply(inv.out, reply, PrStatusOf(err));
}

}  // namespace cmd::orvane_target
