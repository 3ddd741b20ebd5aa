/*
 * Checks that the lock keeps out a second process, names its holder and ends with that holder. A
 * forked child plays the other daemon, because POSIX record locks never conflict within one
 * process. Two pipes order the steps: the child reports on one when it has tried the lock, then
 * lives until the parent closes the other.
 */
#include "pkg/core/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/test_files.h"

namespace core {
namespace {

// A daemon that holds the lock in another process until `Release`.
class Holder {
 public:
  Holder(const std::string& dir, const std::string& file) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child leaves through _exit inside this block, so no destructor runs and the kernel
      // alone drops the lock.
      auto [lock, err] = TakeInstanceLock(dir, file, "holder");
      char c = err ? 'n' : 'y';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      // The read returns 0 once no write end is open, which is why the child closed its own copy
      // of release[1] first.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    // Waits until the child has tried the lock. If the child dies early, the read returns 0 and
    // the check fails instead of hanging.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  ~Holder() { Release(); }
  pid_t pid() const { return pid_; }
  // Ends the holder, as a daemon's end (any end) does.
  void Release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int st = 0;
    // The lock is sure to be gone only when the child has ended, so a take right after Release
    // depends on this wait.
    EXPECT_EQ(::waitpid(pid_, &st, 0), pid_);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(InstanceLockTest, ASecondInstanceIsRefusedWithTheHolderUntilItEnds) {
  base::TempDir tmp("instance_lock_test");
  const std::string dir = tmp.dir() + "/run";
  ASSERT_EQ(MakeRunDir(dir), nullptr);
  const std::string path = dir + "/" + kMonitorLockFile;
  {
    Holder first(dir, kMonitorLockFile);
    EXPECT_EQ(base::ReadText(path), std::to_string(first.pid()) + "\n");

    auto [lock, err] = TakeInstanceLock(dir, kMonitorLockFile, "orvane-target-monitor");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(base::ErrText(err), "orvane-target-monitor runs on this node already: process " +
                                      std::to_string(first.pid()) + " holds the lock " + path +
                                      "; this one exits with status 255 and changes nothing");
    // The refused one leaves the holder's id in place.
    EXPECT_EQ(base::ReadText(path), std::to_string(first.pid()) + "\n");

    // The other daemon's lock is its own.
    auto [other, oerr] = TakeInstanceLock(dir, kManagerLockFile, "orvane-target-manager");
    EXPECT_EQ(oerr, nullptr) << base::ErrText(oerr);
  }
  // The holder ended without a word: the lock went with it.
  auto [lock, err] = TakeInstanceLock(dir, kMonitorLockFile, "orvane-target-monitor");
  ASSERT_EQ(err, nullptr) << base::ErrText(err);
  EXPECT_EQ(base::ReadText(path), std::to_string(::getpid()) + "\n");
  // A forked child does not inherit record locks, so it would be refused while the parent still
  // held this one.
  lock.reset();
  Holder next(dir, kMonitorLockFile);  // released with the object
}

TEST(InstanceLockTest, APlantedLinkIsNotFollowed) {
  base::TempDir tmp("instance_lock_test");
  const std::string victim = tmp.Put("victim", "keep\n");
  ASSERT_EQ(::symlink(victim.c_str(), (tmp.dir() + "/" + kManagerLockFile).c_str()), 0);
  auto [lock, err] = TakeInstanceLock(tmp.dir(), kManagerLockFile, "orvane-target-manager");
  EXPECT_EQ(base::ErrText(err), "orvane-target-manager: can't take this node's lock: open " +
                                    tmp.dir() + "/" + kManagerLockFile +
                                    ": too many levels of symbolic links");
  EXPECT_EQ(base::ReadText(victim), "keep\n");
}

}  // namespace
}  // namespace core
