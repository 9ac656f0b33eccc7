// Bounded waits for tests. A test that waits for something that never comes
// fails with a message naming what it waited for, instead of hanging the
// suite. The bounds are far above what a slow, shared machine needs: only a
// broken build reaches them, so they are not timing checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

namespace velk::testing {

// The bound of a wait for work that normally ends within a second or so.
inline constexpr std::chrono::milliseconds kWaitBound{30000};

// Polls `done` until it holds or `timeout` passes. Use it as
// ASSERT_TRUE(WaitFor([&] { return ticks >= 5; }, kWaitBound, "five ticks")).
template <class Pred>
::testing::AssertionResult WaitFor(Pred&& done, std::chrono::milliseconds timeout, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause{1};
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last look: the wait may have been descheduled past its deadline.
      if (done()) break;
      return ::testing::AssertionFailure()
             << "gave up after " << timeout.count() << " ms waiting for " << what;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return ::testing::AssertionSuccess();
}

template <class Pred>
::testing::AssertionResult WaitFor(Pred&& done, std::string_view what) {
  return WaitFor(std::forward<Pred>(done), kWaitBound, what);
}

}  // namespace velk::testing
