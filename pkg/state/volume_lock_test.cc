#include <gtest/gtest.h>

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

}  // namespace
}  // namespace state
