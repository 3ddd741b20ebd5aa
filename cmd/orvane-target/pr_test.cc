// The reservation helper against a scripted manager found through its discovery record.
#include "cmd/orvane-target/pr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>

#include "cmd/orvane-target/tool_testing.h"
#include "pkg/core/errors.h"
#include "pkg/core/reservation.h"
#include "pkg/rest/auth.h"
#include "pkg/rest/cluster_key.h"
#include "pkg/rest/server.h"
#include "pkg/rest/test_util.h"

namespace cmd::orvane_target {
namespace {

// The manager's reservation routes, each answering what the test scripts.
class ScriptedManager : public rest::ManagerListener {
 public:
  using Script = std::function<void(rest::ResponseWriter&, rest::Request&, int call)>;

  // The routes outside the reservation service answer OK without being recorded, so Requests()
  // counts reservation calls alone.
  void DetachVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void Dump(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void GetVolume(rest::ResponseWriter& w, rest::Request&) override { rest::ReplyOk(w); }
  void PrRead(rest::ResponseWriter& w, rest::Request& r) override { Serve(read, w, r); }
  void PrWriteLock(rest::ResponseWriter& w, rest::Request& r) override { Serve(lock, w, r); }
  void PrWriteUnlock(rest::ResponseWriter& w, rest::Request& r) override { Serve(unlock, w, r); }

  // Hands out a copy made under mu_, so a test can look through it while the server may still be
  // handling requests.
  std::vector<rest::Request> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

  // A route's script must be set before a request for it arrives, since calling an empty
  // std::function throws. The scripts are not guarded by mu_, so tests set them only between runs
  // of the tool.
  Script read, lock, unlock;

 private:
  // Records the request first and then runs the script outside the lock. The call number starts at
  // 1 and runs over all three routes together: an unlock that follows three lock requests is call
  // 4, not call 1.
  void Serve(const Script& s, rest::ResponseWriter& w, rest::Request& r) {
    int call;
    {
      std::lock_guard l(mu_);
      requests_.push_back(r);
      call = static_cast<int>(requests_.size());
    }
    s(w, r, call);
  }

  std::mutex mu_;
  std::vector<rest::Request> requests_;
};

core::VolumeReservation Reservation(const std::string& data) {
  core::VolumeReservation r;
  r.VolumeID = "v1";
  r.Data = data;
  return r;
}

// The data is captured by value because the script outlives the argument it was made from.
ScriptedManager::Script Answer(const std::string& data) {
  return
      [data](rest::ResponseWriter& w, rest::Request&, int) { rest::Reply(w, Reservation(data)); };
}
ScriptedManager::Script Fail(const base::Error& err) {
  return [err](rest::ResponseWriter& w, rest::Request&, int) { rest::ReplyErr(w, err); };
}

// The expected header of a reply, with the reserved fields left zero: Header(5, 0) is the byte 05
// followed by fifteen zero bytes. It is built with Pack itself, so the byte layout is pinned
// separately by PrHeaderTest.
std::string Header(uint32_t size, uint8_t status) {
  PrHeader h;
  h.size = size;
  h.status = status;
  auto p = h.Pack();
  return std::string(p.data(), p.size());
}

// Runs the tool against a real server on the loopback address that serves manager_. The tool is
// given clock_ as its clock, so a test can tell from it whether the helper waited.
class PrTest : public testing::ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    server_ = rest::NewManagerServer(manager_);
    // Port 0 lets the system choose a free port, so the record can be published only once Listen
    // has returned the real one.
    auto [port, err] = server_->Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr);
    Publish(port);
  }
  void TearDown() override {
    EXPECT_EQ(server_->Shutdown(), nullptr);
    ToolFixture::TearDown();
  }

  // The discovery record the active manager writes, and this node's own record, whose address
  // the helper sends its requests from.
  void Publish(int port) {
    // Publishing again replaces both records, which is how a test points the helper at another
    // server or at a port where nobody listens.
    core::NodeInfo info;
    info.NodeId = std::string(core::ManagerNodeId);
    info.MonitoringAddr.Ip = "127.0.0.1";
    info.MonitoringAddr.Port = port;
    ASSERT_EQ(helper_->Replace(info), nullptr);
    core::NodeInfo self;
    self.NodeId = helper_->GetNodeId();  // the tool runs with the same host id
    self.MonitoringAddr.Ip = "127.0.0.1";
    self.MonitoringAddr.Port = 1;
    ASSERT_EQ(helper_->Replace(self), nullptr);
  }

  // Leaving out the input is not the same as passing an empty string: the latter is an input that
  // ends at once, which write-unlock refuses as a short header.
  testing::Outcome Pr(std::vector<std::string> args, std::optional<std::string> in = {}) {
    args.insert(args.begin(), "pr");
    return Run(args, {.in = in, .clock = &clock_});
  }

  // The server works on this very object, which is why scripts set after SetUp take effect. It is
  // declared before server_ so that it is destroyed after it.
  ScriptedManager manager_;
  std::unique_ptr<rest::Server> server_;
  base::FakeClock clock_;
};

TEST_F(PrTest, RepliesOfEachCommand) {
  manager_.read = Answer("state");
  manager_.lock = Answer("locked-state");
  manager_.unlock = [](rest::ResponseWriter& w, rest::Request&, int) { rest::ReplyOk(w); };
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> in;
    std::string out;
  };
  // The order matters, because the requests are checked by index below. The third input needs the
  // explicit length 16, as its header holds zero bytes that would end a plain literal; its size
  // field 03 00 00 00 announces the three bytes "abc".
  const Case cases[] = {
      {{"-cmd", "read", "-volume", "v1"}, {}, Header(5, 0) + "state"},
      {{"-cmd", "write-lock", "-volume", "v1", "-lock", "7"}, {}, Header(12, 0) + "locked-state"},
      // The status and reserved fields of the input are not looked at.
      {{"-cmd", "write-unlock", "-volume", "v1", "-lock", "7"},
       std::string("\x03\0\0\0\xff\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b", 16) + "abc",
       Header(0, 0)},
      {{"-cmd", "write-unlock", "-volume", "v1", "-lock", "7"}, Header(0, 9), Header(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Pr(c.args, c.in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // The logged size is that of the blob without its header: the read reply is 21 bytes long, so
    // 5 is logged.
    EXPECT_TRUE(Logged(r, base::Sprintf("PR written blob size %d, status=0 err=<nil>",
                                        c.out.size() - PrHeader::kSize)))
        << r.log;
  }
  // What the manager was asked.
  auto reqs = manager_.Requests();
  // One request for each case, so none was retried; the assertion also guards the indexing that
  // follows.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/volume_pr/v1");
  // A read names the asking node in the query, while a lock carries the node and the lock id in
  // its body.
  EXPECT_EQ(reqs[0].raw_query, "requestor=00000000000000ab");
  EXPECT_EQ(reqs[1].path, "/volume_pr_lock/v1");
  core::ReservationLock lock;
  ASSERT_EQ(core::codec::Unmarshal(reqs[1].body, &lock), nullptr);
  EXPECT_EQ(lock.NodeId, "00000000000000ab");
  EXPECT_EQ(lock.Uid, 7u);
  // An unlock sends the new state and the lock together: Data is the input's blob with its header
  // stripped, VolumeID and WrLock.Uid come from the arguments, and WrLock.NodeId is the host id.
  core::VolumeReservation sent;
  ASSERT_EQ(core::codec::Unmarshal(reqs[2].body, &sent), nullptr);
  EXPECT_EQ(sent.VolumeID, "v1");
  EXPECT_EQ(sent.WrLock.NodeId, "00000000000000ab");
  EXPECT_EQ(sent.WrLock.Uid, 7u);
  EXPECT_EQ(sent.Data, "abc");
  core::VolumeReservation empty;
  ASSERT_EQ(core::codec::Unmarshal(reqs[3].body, &empty), nullptr);
  EXPECT_EQ(empty.Data, "");
}

// A volume without reservation data is a success with an empty blob, not PR_CMD_STATUS_NOT_EXISTS.
TEST_F(PrTest, ReadWithoutReservation) {
  manager_.read = Answer("");
  auto r = Pr({"-cmd", "read", "-volume", "v1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Header(0, 0));
}

TEST_F(PrTest, BusyLockIsRetriedBusyUnlockIsNot) {
  // Calls 1 and 2 are refused and call 3 succeeds, hence three requests. Counting this way works
  // because these are the first requests this manager gets.
  manager_.lock = [](rest::ResponseWriter& w, rest::Request&, int call) {
    if (call < 3) return rest::ReplyErr(w, core::ErrBusy);
    rest::Reply(w, Reservation("mine"));
  };
  auto r = Pr({"-cmd", "write-lock", "-volume", "v1", "-lock", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Header(4, 0) + "mine");
  EXPECT_EQ(manager_.Requests().size(), 3u);

  // The count goes from 3 to 4, so the refused unlock was sent just once. Its Busy becomes status
  // 1 in the reply, and the tool still exits with 0 because the reply was written.
  manager_.unlock = Fail(core::ErrBusy);
  r = Pr({"-cmd", "write-unlock", "-volume", "v1", "-lock", "1"}, Header(0, 0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Header(0, 1));
  EXPECT_EQ(manager_.Requests().size(), 4u);
}

// The manager's Busy to an unlock is its last word on the reservation, and to a lock a
// preemption, but not when it only has not read the key the helper signed with yet (a rotation
// it reads within the second): the request goes again and is taken. A manager that cannot read
// its keys for the whole budget never answered: a timeout, not a preemption.
TEST_F(PrTest, ARequestUnderAKeyTheManagerHasNotReadYetGoesAgain) {
  struct Case {
    const char* name;
    std::string cmd;
    bool manager_read;        // the rotation, before the helper runs
    bool manager_store_down;  // every read of the keys fails from then on
    uint8_t status;
    size_t taken;
  };
  const Case cases[] = {
      {"control: the manager read the rotation", "write-unlock", true, false, 0, 1},
      {"the manager read the keys just before the rotation", "write-unlock", false, false, 0, 1},
      {"a lock, the manager read the keys just before the rotation", "write-lock", false, false, 0,
       1},
      {"the manager cannot read the keys, an unlock", "write-unlock", false, true, 2, 0},
      {"the manager cannot read the keys, a lock", "write-lock", false, true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a cluster key, so that the rotations of the case before do not
    // carry over.
    ASSERT_EQ(helper_->DeleteWithPrefix(std::string(rest::kClusterKeyKey)), nullptr);
    // Atomic because the key source may be called from the server's side while the test sets it.
    std::atomic<bool> store_down{false};
    rest::KeySource store = rest::StoreKeySource(*helper_);
    rest::Authenticator auth(
        [&]() -> base::Result<rest::ClusterKeys> {
          if (store_down) return {{}, base::NewError("store out of reach")};
          return store();
        },
        &clock_);
    // Loading before the rotation leaves auth with the older keys, while the helper, started
    // later, finds the rotated ones in the store.
    ASSERT_EQ(auth.Load(), nullptr);
    ASSERT_EQ(rest::RotateClusterKey(*helper_, clock_.Now()).err, nullptr);
    if (c.manager_read) {
      clock_.Advance(std::chrono::seconds(1));
      ASSERT_EQ(auth.Load(), nullptr);
    }
    // Set only now, because the loads above have to succeed.
    store_down = c.manager_store_down;
    // A fresh manager keeps the counts of the cases apart. Requests refused over their key never
    // reach Serve, so taken is 1 even where an earlier try was turned away, and 0 where none got
    // through.
    ScriptedManager manager;
    manager.lock = Answer("");
    manager.unlock = [](rest::ResponseWriter& w, rest::Request&, int) { rest::ReplyOk(w); };
    auto server = rest::NewManagerServer(manager);
    server->RequireAuth(&auth);
    auto [port, err] = server->Listen("127.0.0.1:0");
    ASSERT_EQ(err, nullptr);
    // Replaces the record that SetUp wrote for server_, so the helper finds the server that checks
    // keys.
    Publish(port);
    std::optional<std::string> in;
    if (c.cmd == "write-unlock") in = Header(0, 0);
    auto r = Pr({"-cmd", c.cmd, "-volume", "v1", "-lock", "1"}, in);
    EXPECT_EQ(r.status, 0);
    // The lock is answered with empty data, so one bare header fits the replies of both commands.
    EXPECT_EQ(r.out, Header(0, c.status)) << r.log;
    EXPECT_EQ(manager.Requests().size(), c.taken);
    EXPECT_EQ(server->Shutdown(), nullptr);
  }
}

// When the tries run out, the reply carries the status of the manager's last answer: 3 for a
// missing entry, 1 for Busy, 255 for an error without a status of its own. None of them turns into
// the timeout status 2, because the manager did answer.
TEST_F(PrTest, FailuresUntilTheBudgetIsSpent) {
  // A volume the store holds, which the manager does not know yet.
  core::Volume v1;
  v1.VolumeID = "v1";
  // Without this record the missing entry would end the request at the first answer, as in
  // UnknownVolumeEndsAtOnce.
  ASSERT_EQ(kvio_->PutVolume(v1), nullptr);
  manager_.read = Fail(core::ErrNotExist);
  auto r = Pr({"-cmd", "read", "-volume", "v1"});
  EXPECT_EQ(r.out, Header(0, 3));
  EXPECT_GT(manager_.Requests().size(), 1u);  // an error record is retried too

  manager_.lock = Fail(core::ErrBusy);
  r = Pr({"-cmd", "write-lock", "-volume", "v1", "-lock", "1"});
  EXPECT_EQ(r.out, Header(0, 1));

  manager_.read = Fail(core::ErrorWithCode(core::ExitCode::Unknown, "manager service is inactive"));
  r = Pr({"-cmd", "read", "-volume", "v1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Header(0, 255));
}

// A volume neither the manager nor the store knows is the caller's mistake: told at once, in
// the reply's status, with warnings only.
TEST_F(PrTest, UnknownVolumeEndsAtOnce) {
  manager_.read = Fail(core::ErrNotExist);
  manager_.lock = Fail(core::ErrNotExist);
  manager_.unlock = Fail(core::ErrNotExist);
  const std::vector<std::string> commands[] = {
      {"-cmd", "read", "-volume", "nosuch"},
      {"-cmd", "write-lock", "-volume", "nosuch", "-lock", "1"},
      {"-cmd", "write-unlock", "-volume", "nosuch", "-lock", "1"},
  };
  size_t asked = 0;
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto start = clock_.Now();
    // The input is given to all three commands, though only write-unlock needs it.
    auto r = Pr(args, Header(0, 0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Header(0, 3));
    // The count runs over the whole test, so 1, 2 and 3 mean a single request per command; the
    // unmoved clock below shows that the helper did not wait either.
    EXPECT_EQ(manager_.Requests().size(), ++asked);
    EXPECT_EQ(clock_.Now(), start);
    EXPECT_TRUE(Logged(r, "level=warning msg=\"REST request err: Entry doesn't exists")) << r.log;
    EXPECT_FALSE(Logged(r, "level=error")) << r.log;
  }
}

TEST_F(PrTest, NoManagerRecordIsUnknownNotTimeout) {
  // Removes both records that Publish wrote. Not finding a manager is told apart from a manager
  // that does not answer: 255 here, 2 in SilentManagerTimesOut.
  ASSERT_EQ(helper_->DeleteWithPrefix("/tcm/nodes/info/"), nullptr);
  auto r = Pr({"-cmd", "read", "-volume", "v1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Header(0, 255));
  EXPECT_TRUE(Logged(r, "REST request err: Cannot get orvane-target-manager information")) << r.log;
}

TEST_F(PrTest, SilentManagerTimesOut) {
  // server_ keeps running, but the record now leads to a port where nobody listens.
  Publish(rest::testing::ClosedPort());
  auto r = Pr({"-cmd", "write-unlock", "-volume", "v1", "-lock", "1"}, Header(0, 0));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Header(0, 2));
  EXPECT_TRUE(Logged(r, "REST request err: REST request timed out(10.000000)")) << r.log;
  EXPECT_TRUE(Logged(r, "rest.PrWriteUnlock(v1, 1) failed: ")) << r.log;
}

TEST_F(PrTest, RequestsThatWriteNoReply) {
  manager_.unlock = [](rest::ResponseWriter& w, rest::Request&, int) { rest::ReplyOk(w); };
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> in;
    int status;
    std::string err;
  };
  const std::vector<std::string> unlock = {"-cmd", "write-unlock", "-volume", "v1", "-lock", "1"};
  // A missing lock id ends with 255, unusable input with 17. The inputs sit just below what is
  // needed: 15 bytes for a header of 16, and 3 blob bytes where the header announces 4.
  const Case cases[] = {
      {{"-cmd", "write-lock", "-volume", "v1"}, {}, 255, "lock id not provided\n"},
      {unlock, std::string(15, '\0'), 17,
       "Failed read header: err=Failed to read 16 bytes - read 15; error: Failed to read 16 "
       "bytes - read 15\n"},
      {unlock, "", 17,
       "Failed read header: err=Failed to read 16 bytes - read 0; error: Failed to read 16 bytes "
       "- read 0\n"},
      {unlock, Header(4, 0) + "abc", 17,
       "Failed read blob: err=Failed to read 4 bytes - read 3; error: Failed to read 4 bytes - "
       "read 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Pr(c.args, c.in);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The unlock script would have accepted a request, so an empty list shows that the input is
  // checked in full before the manager is asked.
  EXPECT_TRUE(manager_.Requests().empty());
}

// Whatever the kernel writes, the helper answers or refuses; a header's size is never taken on
// trust.
TEST_F(PrTest, FuzzedUnlockInput) {
  manager_.unlock = [](rest::ResponseWriter& w, rest::Request&, int) { rest::ReplyOk(w); };
  // The fixed seed gives the same sixty inputs on each run, so a failing index can be reproduced.
  std::mt19937 rng(20261214);
  for (int i = 0; i < 60; i++) {
    std::string in(rng() % 40, '\0');
    for (char& c : in) c = static_cast<char>(rng());
    // Often a size that the input can hold, sometimes one up to 4 GiB.
    if (in.size() >= 4 && rng() % 2 == 0) {
      // Sizes run from 0 to 23, and the longest input of 39 bytes has room for a blob of exactly
      // 23, so both sides of the limit are met.
      uint32_t size = static_cast<uint32_t>(rng() % 24);
      for (int b = 0; b < 4; b++) in[b] = static_cast<char>((size >> (8 * b)) & 0xff);
    }
    SCOPED_TRACE(i);
    auto r = Pr({"-cmd", "write-unlock", "-volume", "v1", "-lock", "3"}, in);
    // The length test has to come first: Unpack needs 16 bytes, and the unsigned subtraction would
    // wrap for a shorter input. Bytes past the blob are allowed: 30 bytes with a size of 10 count
    // as whole, with 4 left over.
    const bool whole = in.size() >= 16 && in.size() - 16 >= PrHeader::Unpack(in.data()).size;
    if (whole) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, Header(0, 0));
    } else {
      EXPECT_EQ(r.status, 17);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(PrHeaderTest, Layout) {
  PrHeader h;
  // Four different bytes make the order visible: the lowest, 01, has to come first.
  h.size = 0x04030201;
  h.status = 2;
  auto p = h.Pack();
  EXPECT_EQ(std::string(p.data(), p.size()),
            std::string("\x01\x02\x03\x04\x02\0\0\0\0\0\0\0\0\0\0\0", 16));
  // Unpack keeps a status that PrCmdStatus does not name, here 7. The temporary string lives until
  // the end of the statement, which is enough because the header is returned by value.
  PrHeader back = PrHeader::Unpack(
      std::string("\x01\x00\x00\x00\x07\x01\x02\x03\x08\x00\x00\x00\x00\x00\x00\x01", 16).data());
  EXPECT_EQ(back.size, 1u);
  EXPECT_EQ(back.status, 7);
  EXPECT_EQ(back.reserved2, 0x0100000000000008u);
  struct Case {
    base::Error err;
    PrCmdStatus want;
  };
  // ErrExist and a plain error have no status of their own and both fall to PR_CMD_STATUS_UNKNOWN.
  const Case cases[] = {
      {nullptr, PR_CMD_STATUS_OK},
      {core::ErrBusy, PR_CMD_STATUS_PREEMPT},
      {core::ErrorWithCode(core::ExitCode::Timeout, "t"), PR_CMD_STATUS_TIMEOUT},
      {core::ErrNotExist, PR_CMD_STATUS_NOT_EXISTS},
      {core::ErrExist, PR_CMD_STATUS_UNKNOWN},
      {base::NewError("x"), PR_CMD_STATUS_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(PrStatusOf(c.err), c.want) << base::ErrText(c.err);
}

}  // namespace
}  // namespace cmd::orvane_target
