// Locks the compiler checks: clang's thread-safety attributes behind short
// macros (empty under other compilers), and the mutex, lock and condition
// variable types that carry them. libstdc++'s std::mutex and its locks are
// not annotated, so a field marked GUARDED_BY must be guarded by one of the
// types below for clang's -Wthread-safety to check it.
//
//   mutable Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bumpLocked() REQUIRES(mu_);
//   int Count() const EXCLUDES(mu_) { MutexLock lock(mu_); return count_; }
//
// Every type here is a thin wrapper: the same std::mutex, std::shared_mutex
// (on Windows the system's reader/writer lock) and std::condition_variable
// underneath, no extra state or cost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability").
#define CAPABILITY(x) VELK_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (RAII).
#define SCOPED_CAPABILITY VELK_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while the lock is held (shared for reads).
#define GUARDED_BY(x) VELK_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only while the lock is held.
#define PT_GUARDED_BY(x) VELK_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the others.
#define ACQUIRED_BEFORE(...) VELK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller must hold the locks exclusively / at least shared.
#define REQUIRES(...) VELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes / gives back the locks (on return they are held / not).
#define ACQUIRE(...) VELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VELK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) VELK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VELK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) VELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) VELK_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) VELK_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) VELK_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS VELK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velk {

class CondVar;

// An exclusive lock: std::mutex, annotated.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

#ifdef _WIN32
// The system's slim reader/writer lock (shared_mutex_win.cpp). MinGW's
// std::shared_mutex rests on the winpthreads read/write lock, which under
// contention lets a writer in beside other holders.
namespace srw {
struct Lock {
  void* state = nullptr;  // an SRWLOCK: one pointer, zero when free
};
void LockExclusive(Lock& l);
void UnlockExclusive(Lock& l);
bool TryLockExclusive(Lock& l);
void LockShared(Lock& l);
void UnlockShared(Lock& l);
bool TryLockShared(Lock& l);
}  // namespace srw
#endif

// A reader/writer lock, annotated: std::shared_mutex, or on Windows the
// system's own.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

#ifdef _WIN32
  void lock() ACQUIRE() { srw::LockExclusive(mu_); }
  void unlock() RELEASE() { srw::UnlockExclusive(mu_); }
  bool try_lock() TRY_ACQUIRE(true) { return srw::TryLockExclusive(mu_); }
  void lock_shared() ACQUIRE_SHARED() { srw::LockShared(mu_); }
  void unlock_shared() RELEASE_SHARED() { srw::UnlockShared(mu_); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return srw::TryLockShared(mu_); }

 private:
  srw::Lock mu_;
#else
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
#endif
};

// Holds a Mutex from construction to destruction. Unlock() lets it go
// early (then Lock() takes it again), for work that must run outside it;
// the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex exclusively (to write) from construction to
// destruction; Unlock() lets it go early.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared (to read) from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex the caller holds (through a MutexLock).
// Waits release the mutex while blocked and hold it again on return, so to
// the analysis the lock is held throughout; callers test their condition in
// a loop around the wait, where reading the guarded fields is checked:
//
//   MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held, by the caller's MutexLock
  }
  // Returns false once `deadline` has passed (the caller re-tests its
  // condition either way).
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool inTime = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return inTime;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace velk
