// Persistent reservations of one volume from two nodes. The test plays the kernel's side: it runs
// the reservation helper in two node boxes with the 16-byte header on standard input, as SCST
// would, against the active manager on node 1. The helper's budget is well below the 10 s lock
// time, so a lock held by the other node is answered busy instead of waited out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/eventually.h"
#include "base/file.h"
#include "standin/nodebox/child.h"
#include "test/e2e/seed.h"
#include "test/e2e/suite.h"

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kBudgetSeconds = 2;  // PrResponseTimeout of every node
constexpr auto kLockTime = 10s;    // the manager's lock time

// The helper's header: size (u32), status (u8), 3 + 8 reserved bytes, little-endian.
std::string Header(uint32_t size, uint8_t status = 0, char filler = 0) {
  std::string h(16, filler);
  for (int i = 0; i < 4; i++) h[i] = static_cast<char>((size >> (8 * i)) & 0xff);
  h[4] = static_cast<char>(status);
  return h;
}

struct Reply {
  bool ok = false;  // the run ended 0 with a well-formed reply
  int status = -1;
  std::string blob;
  std::string raw;
};

class ReservationsTest : public SharedCluster<ReservationsTest> {
 protected:
  static void SetUpTestSuite() {
    StartCluster(
        {.nodes = 3,
         .monitors = true,
         .managers = 1,
         .settings = {{"PrResponseTimeout", kBudgetSeconds}}},
        [](Cluster& c) -> base::Error {
          auto group = CreateGroup(c, "pr", "explicit", {1, 2, 3});
          if (group.err) return group.err;
          auto volume = CreateVolume(c, "pr-vol");
          if (volume.err) return volume.err;
          if (auto err = Attach(c, group.value, volume.value, 0, 1)) return err;
          volume_ = volume.value;
          return c.Settled(std::chrono::minutes(5));
        },
        /*check_after_each=*/true);
  }

  // One run of the helper on `node` as the kernel starts it.
  Reply Pr(int node, const std::string& cmd, uint64_t lock, const std::string& input = "") {
    std::vector<std::string> args = {"pr", "--cmd", cmd, "--volume", volume_};
    if (lock != 0) args.insert(args.end(), {"--lock", std::to_string(lock)});
    ToolRun r = Tool(*cluster_, node, args, input);
    Reply reply;
    reply.raw = r.Describe();
    if (r.status != 0 || r.out.size() < 16) return reply;
    uint32_t size = 0;
    for (int i = 0; i < 4; i++)
      size |= static_cast<uint32_t>(static_cast<uint8_t>(r.out[i])) << (8 * i);
    if (r.out.substr(5, 11) != std::string(11, '\0') || r.out.size() != 16 + size) return reply;
    reply.ok = true;
    reply.status = static_cast<uint8_t>(r.out[4]);
    reply.blob = r.out.substr(16);
    return reply;
  }

  // The stored reservation record of the volume, or null.
  json Stored() {
    auto r = cluster_->Mds({{"cmd", "get"}, {"key", "/tcm/pr/" + volume_}});
    if (r.err || !r.value.value("ok", false)) return nullptr;
    return json::parse(r.value.value("value", ""), nullptr, false);
  }

  // How often the kernel of `node` was told to drop its reservation cache for the volume.
  int Invalidations(int node) {
    auto text = base::ReadFile(cluster_->node(node).dir() + "/scst-mount/devices/" + volume_ +
                               "/pr_invalidate");
    return text.err ? -1 : atoi(text.value.c_str());
  }

  static inline std::string volume_;
};

TEST_F(ReservationsTest, LockBusyPreemptUnlockAndReadFromTwoNodes) {
  constexpr int kA = 2, kB = 3;
  // Nothing reserved yet: an empty state. The manager may still be loading the volume.
  Reply read;
  ASSERT_TRUE(base::Eventually([&] {
    read = Pr(kA, "read", 0);
    return read.ok && read.status == 0;
  })) << read.raw;
  EXPECT_EQ(read.blob, "");

  // A takes the lock; B is answered busy once its budget is spent, and A's lock stays.
  Reply lock_a = Pr(kA, "write-lock", 7);
  const auto taken = std::chrono::steady_clock::now();
  ASSERT_TRUE(lock_a.ok) << lock_a.raw;
  ASSERT_EQ(lock_a.status, 0);
  Reply busy = Pr(kB, "write-lock", 9);
  ASSERT_TRUE(busy.ok) << busy.raw;
  EXPECT_EQ(busy.status, 1) << "PR_CMD_STATUS_PREEMPT";
  EXPECT_EQ(busy.blob, "");
  json stored = Stored();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["WrLock"]["NodeId"], cluster_->node(kA).id());
  EXPECT_EQ(stored["WrLock"]["Uid"], 7);

  // Once A's lock is older than the lock time, B pre-empts it.
  std::this_thread::sleep_until(taken + kLockTime + 500ms);
  Reply lock_b = Pr(kB, "write-lock", 9);
  ASSERT_TRUE(lock_b.ok) << lock_b.raw;
  EXPECT_EQ(lock_b.status, 0);
  stored = Stored();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["WrLock"]["NodeId"], cluster_->node(kB).id());

  // B writes its state and releases; the reserved bytes of the kernel's header are ignored.
  const std::string state("B's registrations\0\x01\xff", 21);
  const int before_a = Invalidations(kA), before_b = Invalidations(kB);
  Reply unlock_b = Pr(kB, "write-unlock", 9, Header(state.size(), 0x55, 'x') + state);
  ASSERT_TRUE(unlock_b.ok) << unlock_b.raw;
  EXPECT_EQ(unlock_b.status, 0);
  EXPECT_EQ(unlock_b.blob, "");
  // The other nodes' kernels dropped their cached state before the store took the new one;
  // the writer's own kernel did not.
  EXPECT_GT(Invalidations(kA), before_a);
  EXPECT_GT(Invalidations(1), 0);
  EXPECT_EQ(Invalidations(kB), before_b);
  stored = Stored();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["WrLock"]["NodeId"], "");
  EXPECT_EQ(stored["WrLock"]["Uid"], 0);

  // A reads B's state.
  read = Pr(kA, "read", 0);
  ASSERT_TRUE(read.ok) << read.raw;
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.blob, state);

  // A's pre-empted lock cannot write over it: busy at once, and the state stays B's.
  Reply stale = Pr(kA, "write-unlock", 7, Header(5) + "stale");
  ASSERT_TRUE(stale.ok) << stale.raw;
  EXPECT_EQ(stale.status, 1);
  read = Pr(kB, "read", 0);
  ASSERT_TRUE(read.ok) << read.raw;
  EXPECT_EQ(read.blob, state);

  // A short blob is refused with no reply at all, and nothing changes.
  ToolRun short_blob =
      Tool(*cluster_, kA, {"pr", "--cmd", "write-unlock", "--volume", volume_, "--lock", "7"},
           Header(100) + "short");
  EXPECT_EQ(short_blob.status, 17) << short_blob.Describe();
  EXPECT_EQ(short_blob.out, "");
  read = Pr(kA, "read", 0);
  EXPECT_EQ(read.blob, state);
}

}  // namespace
}  // namespace e2e
