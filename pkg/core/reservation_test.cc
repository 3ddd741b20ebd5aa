/*
 * Exercises locking, pre-emption, unlocking and data updates on a record in memory, with no real
 * clock. Times are offsets from the fixed t0_, and At turns an offset into the clock that Lock
 * reads. Tests set State back to Synced between steps, so that a later Dirty can only come from
 * the call under test.
 */
#include "pkg/core/reservation.h"

#include <gtest/gtest.h>

#include "pkg/core/errors.h"

namespace core {
namespace {

using std::chrono::seconds;

class ReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.VolumeID = "vol";
    r_.State = ItemState::Synced;
  }
  VolumeReservation::NowFunc At(seconds d) {
    base::Time t = t0_.Add(d);
    // Captures t by value, since the clock outlives the frame of At.
    return [t] { return t; };
  }
  ReservationLock Holder(const char* node, uint64_t uid, seconds taken) {
    return {node, uid, t0_.Add(taken)};
  }
  base::Time t0_ = base::Time::Unix(1700000000, 0);
  VolumeReservation r_;
};

TEST_F(ReservationTest, PreemptionOnlyStrictlyAfterTheTTL) {
  struct Case {
    seconds at;
    bool preempts;
  };
  // The TTL is 10 s, so the cases sit just before, on and just after the edge; on the edge the old
  // lock still holds.
  const Case cases[] = {{seconds(9), false}, {seconds(10), false}, {seconds(11), true}};
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's lock out of the next.
    VolumeReservation r = r_;
    ASSERT_EQ(r.Lock(Holder("a", 1, seconds(0)), At(seconds(0))), nullptr);
    base::Error err = r.Lock(Holder("b", 2, c.at), At(c.at));
    if (c.preempts) {
      EXPECT_EQ(err, nullptr) << c.at.count();
      EXPECT_EQ(r.WrLock.NodeId, "b");
      EXPECT_EQ(r.WrLock.Taken, t0_.Add(c.at));
    } else {
      EXPECT_EQ(Err2ExitCode(err), ExitCode::Busy) << c.at.count();
      EXPECT_EQ(base::ErrText(err),
                "b:2 cannot lock state: Volume(vol) reservation is locked by a:1");
      EXPECT_EQ(r.WrLock.NodeId, "a");
    }
  }
}

TEST_F(ReservationTest, ExpiryIsOneNanosecondPastTheTTL) {
  ASSERT_EQ(r_.Lock(Holder("a", 1, seconds(0)), At(seconds(0))), nullptr);
  base::Time edge = t0_.Add(seconds(10));
  EXPECT_FALSE(r_.IsExpired(edge));
  EXPECT_TRUE(r_.IsExpired(edge.Add(std::chrono::nanoseconds(1))));
}

TEST_F(ReservationTest, RelockKeepsTakenAndOldHolderLosesAfterPreemption) {
  ASSERT_EQ(r_.Lock(Holder("a", 1, seconds(0)), At(seconds(0))), nullptr);
  r_.State = ItemState::Synced;
  ASSERT_EQ(r_.Lock(Holder("a", 1, seconds(5)), At(seconds(5))), nullptr);
  // The second request carried 5 s, yet the stored time is still that of the first.
  EXPECT_EQ(r_.WrLock.Taken, t0_);
  EXPECT_EQ(r_.State, ItemState::Synced);
  ASSERT_EQ(r_.Lock(Holder("b", 2, seconds(11)), At(seconds(11))), nullptr);
  VolumeReservation request;
  request.WrLock = Holder("a", 1, seconds(0));
  request.Data = "new";
  EXPECT_EQ(Err2ExitCode(r_.SetReservationState(request)), ExitCode::Busy);
  // Taken is 99 s here and 11 s in the record; the request matches because only NodeId and Uid
  // identify a holder.
  request.WrLock = Holder("b", 2, seconds(99));
  ASSERT_EQ(r_.SetReservationState(request), nullptr);
  EXPECT_EQ(r_.Data, "new");
}

TEST_F(ReservationTest, UnlockAndStateUpdate) {
  // Unlocking a record that has no lock must not mark it Dirty.
  r_.Unlock();
  EXPECT_EQ(r_.State, ItemState::Synced);
  r_.Data = "same";
  VolumeReservation request;
  request.WrLock = Holder("x", 9, seconds(0));
  request.Data = "same";
  ASSERT_EQ(r_.SetReservationState(request), nullptr);
  EXPECT_EQ(r_.State, ItemState::Synced);
  request.Data = "other";
  base::Error err = r_.SetReservationState(request);
  EXPECT_EQ(Err2ExitCode(err), ExitCode::Busy);
  EXPECT_EQ(base::ErrText(err), "x:9 cannot set state: Volume(vol) reservation is unlocked");
  // No lock in the request, no lock in the record: the same holder.
  VolumeReservation plain;
  plain.Data = "fresh";
  ASSERT_EQ(r_.SetReservationState(plain), nullptr);
  EXPECT_EQ(r_.Data, "fresh");
  EXPECT_EQ(r_.State, ItemState::Dirty);

  ASSERT_EQ(r_.Lock(Holder("a", 1, seconds(0)), At(seconds(0))), nullptr);
  // Lock left the record Dirty; without this reset the last check would pass even if Unlock marked
  // nothing.
  r_.State = ItemState::Synced;
  r_.Unlock();
  EXPECT_TRUE(r_.WrLock.IsUnlocked());
  EXPECT_TRUE(r_.WrLock.Taken.IsZero());
  EXPECT_EQ(r_.State, ItemState::Dirty);
}

}  // namespace
}  // namespace core
