#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/eventually.h"
#include "base/mutex.h"
#include "pkg/core/errors.h"
#include "pkg/state/state.h"
#include "pkg/state/state_testing.h"

namespace state {
namespace {

constexpr char kV1[] = "11111111-0000-4000-8000-000000000001";

class VolumeLockTest : public testing::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    st_ = New();
    base::WriterMutexLock lock(st_->Mutex);
    st_->Started = true;
    st_->addVolume(Vol(kV1));
  }
  std::unique_ptr<State> st_;
};

TEST_F(VolumeLockTest, SixHoldersAndWaitersMakeTryLockBusyWhileLockWaits) {
  auto [holder, err] = st_->LockVolume(kV1);
  ASSERT_EQ(err, nullptr);
  std::vector<std::thread> waiters;
  std::atomic<int> got = 0;
  for (int i = 0; i < State::kMaxVolumeLocks - 1; ++i) {
    waiters.emplace_back([&] {
      auto [av, lerr] = st_->LockVolume(kV1);
      if (lerr) return;
      ++got;
      st_->UnlockVolume(*av);
    });
  }
  ASSERT_TRUE(base::Eventually([&] { return holder->Locks.load() == State::kMaxVolumeLocks; }));
  auto [none, terr] = st_->TryLockVolume(kV1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(core::Err2ExitCode(terr), core::ExitCode::Busy);
  EXPECT_EQ(base::ErrText(terr), std::string("too many locks for volume ") + kV1 + " ");
  EXPECT_EQ(got, 0);

  st_->UnlockVolume(*holder);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got, State::kMaxVolumeLocks - 1);
  EXPECT_EQ(holder->Locks.load(), 0);
  auto [again, aerr] = st_->TryLockVolume(kV1);
  ASSERT_EQ(aerr, nullptr);
  st_->UnlockVolume(*again);
}

// A REST request's lock never waits: a held volume lock, or a state held by a group apply,
// refuses it with Busy at once and leaves the count of holders as it was.
TEST_F(VolumeLockTest, TryLockRefusesAtOnceWhatLockWaitsFor) {
  auto [holder, err] = st_->LockVolume(kV1);
  ASSERT_EQ(err, nullptr);
  auto [none, terr] = st_->TryLockVolume(kV1);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(core::Err2ExitCode(terr), core::ExitCode::Busy);
  EXPECT_EQ(base::ErrText(terr), std::string("volume ") + kV1 + " busy: its lock is held");
  EXPECT_EQ(holder->Locks.load(), 1);
  st_->UnlockVolume(*holder);
  {
    // A group apply holds the state meanwhile.
    std::promise<void> held, release;
    std::thread apply([&, done = release.get_future()] {
      base::WriterMutexLock lock(st_->Mutex);
      held.set_value();
      done.wait();
    });
    held.get_future().wait();
    auto tried = std::async(std::launch::async, [&] { return st_->TryLockVolume(kV1); });
    const bool at_once = tried.wait_for(base::kEventuallyBound) == std::future_status::ready;
    release.set_value();
    apply.join();
    ASSERT_TRUE(at_once) << "TryLockVolume waits for the apply";
    auto [busy, berr] = tried.get();
    EXPECT_EQ(busy, nullptr);
    EXPECT_EQ(core::Err2ExitCode(berr), core::ExitCode::Busy);
    EXPECT_EQ(base::ErrText(berr), "state busy: target groups are being applied");
  }
  auto [again, aerr] = st_->TryLockVolume(kV1);
  ASSERT_EQ(aerr, nullptr);
  EXPECT_EQ(again->Locks.load(), 1);
  st_->UnlockVolume(*again);
  EXPECT_EQ(again->Locks.load(), 0);
}

TEST_F(VolumeLockTest, VolumeDroppedWhileItsLockIsAwaitedStaysValidForTheWaiter) {
  auto [holder, err] = st_->LockVolume(kV1);
  ASSERT_EQ(err, nullptr);
  std::string seen;
  std::thread waiter([&] {
    auto [av, lerr] = st_->LockVolume(kV1);
    if (lerr) return;
    seen = av->Record()->VolumeID;
    st_->UnlockVolume(*av);
  });
  ASSERT_TRUE(base::Eventually([&] { return holder->Locks.load() == 2; }));
  {
    base::WriterMutexLock lock(st_->Mutex);
    st_->cleanupUnusedVolume();  // not attached: dropped
  }
  st_->UnlockVolume(*holder);
  waiter.join();
  EXPECT_EQ(seen, kV1);
  EXPECT_EQ(core::Err2ExitCode(st_->LockVolume(kV1).err), core::ExitCode::NotExist);
  EXPECT_EQ(core::Err2ExitCode(st_->TryLockVolume(kV1).err), core::ExitCode::NotExist);
}

// A volume whose watcher runs but whose group's apply has not loaded it yet is being set up on
// this node: a request for it is answered Busy, so that the manager asks again instead of
// clearing the path. Without a watcher it is not served here: NotExist.
TEST_F(VolumeLockTest, UnloadedVolumeIsBusyWhileWatchedAndNotAttachedOtherwise) {
  constexpr char kV2[] = "11111111-0000-4000-8000-000000000002";
  constexpr char kGroup[] = "3c9a2f70-1111-4222-8333-444455556666";
  constexpr char kOther[] = "3c9a2f70-1111-4222-8333-444455557777";
  struct Case {
    const char* name;
    int watches;          // VolumeWatched calls
    int unwatches;        // then VolumeUnwatched calls
    const char* failing;  // a group marked failing, or null
    core::ExitCode want;
  };
  const Case cases[] = {
      {"never watched", 0, 0, nullptr, core::ExitCode::NotExist},
      {"watched", 1, 0, nullptr, core::ExitCode::Busy},
      {"watched twice, one stopped", 2, 1, nullptr, core::ExitCode::Busy},
      {"watched and stopped", 1, 1, nullptr, core::ExitCode::NotExist},
      {"watched, its group failing", 1, 0, kGroup, core::ExitCode::NotExist},
      {"watched, another group failing", 1, 0, kOther, core::ExitCode::Busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.watches; ++i) st_->VolumeWatched(kV2, kGroup);
    for (int i = 0; i < c.unwatches; ++i) st_->VolumeUnwatched(kV2);
    if (c.failing) st_->GroupFailing(c.failing, true);
    auto [av, err] = st_->TryLockVolume(kV2);
    EXPECT_EQ(av, nullptr);
    EXPECT_EQ(core::Err2ExitCode(err), c.want) << base::ErrText(err);
    // The watcher's own lock tells it the volume is not loaded yet, whatever a request is told.
    EXPECT_EQ(core::Err2ExitCode(st_->LockVolume(kV2).err), core::ExitCode::NotExist);
    if (c.failing) {
      // Applied again: busy again while it runs.
      st_->GroupFailing(c.failing, false);
      if (c.watches > c.unwatches) {
        EXPECT_EQ(core::Err2ExitCode(st_->TryLockVolume(kV2).err), core::ExitCode::Busy);
      }
    }
    for (int i = c.unwatches; i < c.watches; ++i) st_->VolumeUnwatched(kV2);
  }
  // A loaded volume locks as before, watched or not.
  st_->VolumeWatched(kV1, kGroup);
  auto [held, herr] = st_->TryLockVolume(kV1);
  ASSERT_EQ(herr, nullptr);
  st_->UnlockVolume(*held);
  st_->VolumeUnwatched(kV1);
}

// A caller that must not wait parks on a held lock: the release hands the lock to the waiters in
// the order they came, a thread in LockVolume or a parked claim alike, and a claim's callback
// runs on the releasing task with the lock already its own.
TEST_F(VolumeLockTest, ParkedClaimTakesTheLockInTurn) {
  struct Case {
    const char* name;
    std::vector<bool> parked;  // the waiters in the order they queue: parked or a thread
  };
  const Case cases[] = {
      {"one parked", {true}},
      {"thread first", {false, true}},
      {"parked first", {true, false}},
      {"two parked", {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [holder, err] = st_->TryLockVolume(kV1);
    ASSERT_EQ(err, nullptr);
    base::Mutex mu;
    std::vector<int> order;  // the waiters, as they got the lock
    std::vector<std::shared_ptr<AttachedVolume>> granted(c.parked.size());
    std::vector<std::thread::id> granted_on(c.parked.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < c.parked.size(); ++i) {
      if (c.parked[i]) {
        ParkedLock parked;
        auto [none, perr] = st_->LockVolumeOrPark(
            kV1,
            [&, i](std::shared_ptr<AttachedVolume> av) {
              // Handed over: nobody else gets it meanwhile.
              EXPECT_EQ(core::Err2ExitCode(st_->TryLockVolume(kV1).err), core::ExitCode::Busy);
              base::MutexLock lock(mu);
              order.push_back(static_cast<int>(i));
              granted[i] = std::move(av);
              granted_on[i] = std::this_thread::get_id();
            },
            &parked);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(core::Err2ExitCode(perr), core::ExitCode::Busy);
        EXPECT_NE(parked.claim, nullptr);
      } else {
        threads.emplace_back([&, i] {
          auto [av, lerr] = st_->LockVolume(kV1);
          ASSERT_EQ(lerr, nullptr);
          {
            base::MutexLock lock(mu);
            order.push_back(static_cast<int>(i));
          }
          st_->UnlockVolume(*av);
        });
      }
      // Queued in this order: a thread's place is taken once it waits in the lock.
      ASSERT_TRUE(base::Eventually([&] { return holder->Mutex.Queued() == i + 1; }));
      EXPECT_EQ(holder->Locks.load(), static_cast<int32_t>(i) + 2);
    }
    // Waiters hold their places: a request is still refused.
    EXPECT_EQ(core::Err2ExitCode(st_->TryLockVolume(kV1).err), core::ExitCode::Busy);
    {
      base::MutexLock lock(mu);
      EXPECT_TRUE(order.empty());
    }
    // Each parked holder lets go once it has the lock, as the watcher's apply does.
    st_->UnlockVolume(*holder);
    for (size_t i = 0; i < c.parked.size(); ++i) {
      std::shared_ptr<AttachedVolume> held;
      ASSERT_TRUE(base::Eventually([&] {
        base::MutexLock lock(mu);
        if (order.size() <= i) return false;
        held = c.parked[order[i]] ? granted[order[i]] : nullptr;
        return true;
      }));
      if (held) st_->UnlockVolume(*held);
    }
    for (auto& t : threads) t.join();
    std::vector<int> want(c.parked.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<int>(i);
    EXPECT_EQ(order, want);
    // The first waiter's callback ran on the task that let go.
    if (c.parked[0]) {
      EXPECT_EQ(granted_on[0], std::this_thread::get_id());
    }
    EXPECT_EQ(holder->Locks.load(), 0);
    auto [again, aerr] = st_->TryLockVolume(kV1);
    ASSERT_EQ(aerr, nullptr);
    st_->UnlockVolume(*again);
  }
}

// A parked claim cancelled before its turn never runs and leaves no place behind; one whose turn
// came cannot be cancelled, and its holder lets go as usual.
TEST_F(VolumeLockTest, CancelledClaimNeverRuns) {
  auto [holder, err] = st_->TryLockVolume(kV1);
  ASSERT_EQ(err, nullptr);
  std::atomic<int> runs = 0;
  std::shared_ptr<AttachedVolume> granted;
  auto park = [&](ParkedLock* parked) {
    auto [none, perr] = st_->LockVolumeOrPark(
        kV1,
        [&](std::shared_ptr<AttachedVolume> av) {
          ++runs;
          granted = std::move(av);
        },
        parked);
    EXPECT_EQ(core::Err2ExitCode(perr), core::ExitCode::Busy);
  };
  ParkedLock first;
  park(&first);
  EXPECT_EQ(holder->Locks.load(), 2);
  EXPECT_TRUE(st_->CancelParkedLock(first));
  EXPECT_EQ(holder->Locks.load(), 1);
  EXPECT_FALSE(st_->CancelParkedLock(first)) << "cancelled twice";
  st_->UnlockVolume(*holder);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(holder->Locks.load(), 0);

  // Free now: taken at once, nothing parked.
  ParkedLock none;
  auto [taken, terr] = st_->LockVolumeOrPark(
      kV1, [&](std::shared_ptr<AttachedVolume>) { ++runs; }, &none);
  ASSERT_EQ(terr, nullptr);
  EXPECT_EQ(none.claim, nullptr);
  ParkedLock second;
  park(&second);
  st_->UnlockVolume(*taken);
  ASSERT_EQ(runs, 1);
  EXPECT_FALSE(st_->CancelParkedLock(second)) << "handed over already";
  EXPECT_EQ(holder->Locks.load(), 1);
  st_->UnlockVolume(*granted);
  EXPECT_EQ(holder->Locks.load(), 0);
}

}  // namespace
}  // namespace state
