#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "base/eventually.h"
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
    seen = av->Volume->VolumeID;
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

}  // namespace
}  // namespace state
