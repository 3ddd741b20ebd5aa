// Locks whose rules the compiler checks. Each guarded member names its mutex and each helper the
// lock it needs; clang's -Wthread-safety then rejects an unguarded access (scripts/test runs that
// pass). Under g++ the annotations expand to nothing.
//
//   mutable base::Mutex mu_;
//   base::Mutex queue_mu_ ORV_ACQUIRED_AFTER(mu_);
//   std::map<std::string, std::string> applied_ ORV_GUARDED_BY(mu_);
//   void FlushLocked() ORV_REQUIRES(mu_);
//
//   base::MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);  // loop form: clang sees mu_ held where ready_ is read
//
// Lambdas are analysed on their own and do not know a lock their caller holds: take the lock
// inside the lambda, or read guarded state before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ORV_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define ORV_THREAD_ANNOTATION_(x)
#endif

#define ORV_CAPABILITY(x) ORV_THREAD_ANNOTATION_(capability(x))
#define ORV_SCOPED_CAPABILITY ORV_THREAD_ANNOTATION_(scoped_lockable)
#define ORV_GUARDED_BY(x) ORV_THREAD_ANNOTATION_(guarded_by(x))
#define ORV_PT_GUARDED_BY(x) ORV_THREAD_ANNOTATION_(pt_guarded_by(x))
#define ORV_ACQUIRED_BEFORE(...) ORV_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))
#define ORV_ACQUIRED_AFTER(...) ORV_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define ORV_REQUIRES(...) ORV_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define ORV_REQUIRES_SHARED(...) ORV_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
#define ORV_ACQUIRE(...) ORV_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define ORV_ACQUIRE_SHARED(...) ORV_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define ORV_RELEASE(...) ORV_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define ORV_RELEASE_SHARED(...) ORV_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define ORV_RELEASE_GENERIC(...) ORV_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define ORV_TRY_ACQUIRE(...) ORV_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define ORV_TRY_ACQUIRE_SHARED(...) \
  ORV_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))
#define ORV_EXCLUDES(...) ORV_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define ORV_ASSERT_CAPABILITY(x) ORV_THREAD_ANNOTATION_(assert_capability(x))
#define ORV_ASSERT_SHARED_CAPABILITY(x) ORV_THREAD_ANNOTATION_(assert_shared_capability(x))
#define ORV_RETURN_CAPABILITY(x) ORV_THREAD_ANNOTATION_(lock_returned(x))
// For the rare function whose locking the analysis cannot follow; say why beside it.
#define ORV_NO_THREAD_SAFETY_ANALYSIS ORV_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace base {

class CondVar;

// std::mutex with annotations. lock()/unlock() keep it usable with std::unique_lock and
// std::condition_variable_any.
class ORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ORV_ACQUIRE() { mu_.lock(); }
  void Unlock() ORV_RELEASE() { mu_.unlock(); }
  bool TryLock() ORV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (a callback run under the lock).
  // Checks nothing at run time.
  void AssertHeld() const ORV_ASSERT_CAPABILITY(this) {}

  void lock() ORV_ACQUIRE() { mu_.lock(); }
  void unlock() ORV_RELEASE() { mu_.unlock(); }
  bool try_lock() ORV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock()/Lock() let go of it for a stretch in between.
class ORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ORV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  explicit MutexLock(Mutex* mu) ORV_ACQUIRE(mu) : mu_(*mu) { mu_.Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() ORV_RELEASE() {
    if (held_) mu_.Unlock();
  }

  void Unlock() ORV_RELEASE() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() ORV_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable bound to a Mutex at each wait. Waits may wake spuriously: wait in a loop
// over the condition, with the lock held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) ORV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the deadline passed (the condition may still have come true: check it).
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) ORV_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    lock.release();
    return !timed_out;
  }
  bool WaitFor(Mutex& mu, std::chrono::nanoseconds d) ORV_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Reader/writer lock: many readers or one writer.
class ORV_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ORV_ACQUIRE() { mu_.lock(); }
  void Unlock() ORV_RELEASE() { mu_.unlock(); }
  void ReaderLock() ORV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  // False at once while a writer holds it.
  bool ReaderTryLock() ORV_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void ReaderUnlock() ORV_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ORV_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ORV_ASSERT_SHARED_CAPABILITY(this) {}

  void lock() ORV_ACQUIRE() { mu_.lock(); }
  void unlock() ORV_RELEASE() { mu_.unlock(); }
  void lock_shared() ORV_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() ORV_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class ORV_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ORV_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;
  ~WriterMutexLock() ORV_RELEASE() { mu_.Unlock(); }

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class ORV_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ORV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.ReaderLock(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;
  ~ReaderMutexLock() ORV_RELEASE() { mu_.ReaderUnlock(); }

 private:
  SharedMutex& mu_;
};

// State that one task alone touches (a loop's own task) is guarded by a role, not a lock: the
// analysis then checks it like a lock. Members ORV_GUARDED_BY(role_), helpers
// ORV_REQUIRES(role_); each entry point that runs as that task says so once with
// role_.AssertHeld() (checked by the analysis only, not at run time).
class ORV_CAPABILITY("role") ThreadRole {
 public:
  void AssertHeld() const ORV_ASSERT_CAPABILITY(this) {}
};

}  // namespace base
