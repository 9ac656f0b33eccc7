#include "platform/thread_annotations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace velk {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = seconds(30);  // only reached when something hangs

// Whether another thread finds `mu` free (and leaves it free).
template <class M>
bool freeElsewhere(M& mu) {
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

// The scoped locks let go exactly once: after Unlock() the lock may pass to
// another thread, and leaving the scope must not release that thread's hold.
TEST(LocksConcurrent, ScopedLocksReleaseOnce) {
  Mutex mu;
  std::promise<void> taken, release;
  std::thread other;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(freeElsewhere(mu));
    lock.Unlock();
    other = std::thread([&] {
      mu.lock();
      taken.set_value();
      release.get_future().wait_for(kBound);
      mu.unlock();
    });
    EXPECT_EQ(taken.get_future().wait_for(kBound), std::future_status::ready);
  }
  EXPECT_FALSE(freeElsewhere(mu)) << "the other thread's hold survives the scope's end";
  release.set_value();
  other.join();
  EXPECT_TRUE(freeElsewhere(mu));

  {
    MutexLock lock(mu);
    lock.Unlock();
    EXPECT_TRUE(freeElsewhere(mu));
    lock.Lock();
    EXPECT_FALSE(freeElsewhere(mu)) << "taken again";
  }
  EXPECT_TRUE(freeElsewhere(mu)) << "released at the end after a Lock()";

  SharedMutex shared;
  {
    WriterLock lock(shared);
    EXPECT_FALSE(freeElsewhere(shared));
    lock.Unlock();
    EXPECT_TRUE(freeElsewhere(shared));
  }
  {
    ReaderLock lock(shared);
    EXPECT_TRUE(std::async(std::launch::async,
                           [&shared] {
                             if (!shared.try_lock_shared()) return false;
                             shared.unlock_shared();
                             return true;
                           })
                    .get())
        << "readers share";
    EXPECT_FALSE(freeElsewhere(shared)) << "a writer waits for the readers";
  }
  EXPECT_TRUE(freeElsewhere(shared));
}

// Under contention a writer is alone: writers move two counters apart and
// back under the lock, and no reader or other writer may ever find them
// apart. (MinGW's own std::shared_mutex fails this under Wine.)
TEST(LocksConcurrent, WritersExcludeEveryoneUnderContention) {
  SharedMutex mu;
  long a = 0, b = 0;  // equal whenever the lock is free
  std::atomic<bool> apart{false};
  constexpr int kRounds = 20000;
  auto writer = [&] {
    for (int i = 0; i < kRounds; i++) {
      WriterLock lock(mu);
      if (a != b) apart = true;
      a++;
      std::this_thread::yield();
      b++;
    }
  };
  auto reader = [&] {
    for (int i = 0; i < kRounds; i++) {
      ReaderLock lock(mu);
      if (a != b) apart = true;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++) threads.emplace_back(writer);
  for (int t = 0; t < 3; t++) threads.emplace_back(reader);
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(apart.load());
  EXPECT_EQ(a, 2L * kRounds);
  EXPECT_EQ(b, 2L * kRounds);
}

// A wait gives the mutex up while blocked (so the notifier can take it) and
// holds it again on return, woken or timed out.
TEST(LocksConcurrent, CondVarWaitsReleaseAndRetake) {
  Mutex mu;
  CondVar cv;
  bool ready = false;
  std::thread notifier([&] {
    MutexLock lock(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock lock(mu);
    const auto deadline = Clock::now() + kBound;
    while (!ready && cv.WaitUntil(mu, deadline)) {
    }
    EXPECT_TRUE(ready);
    EXPECT_FALSE(freeElsewhere(mu)) << "held after a wakeup";
  }
  notifier.join();

  {
    MutexLock lock(mu);
    EXPECT_FALSE(cv.WaitUntil(mu, Clock::now() - seconds(1))) << "a deadline already past times out";
    EXPECT_FALSE(freeElsewhere(mu)) << "held after a timeout";
  }
  EXPECT_TRUE(freeElsewhere(mu));
}

}  // namespace
}  // namespace velk
