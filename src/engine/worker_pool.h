// WorkerPool: threads created once and shared by every search, so that a
// query never pays for starting threads.
//
// ParallelFor(n, fn) runs fn(0) .. fn(n-1), each exactly once, and returns
// when all have finished. The calling thread takes part: it claims pieces
// like the pool's threads do, so a call always makes progress even when
// every pool thread is busy with other callers' work, and concurrent calls
// share the pool fairly. fn must be safe to run on several threads at once
// for different indexes. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/thread_annotations.h"

namespace velk {

// The number of logical processors this process may run on (at least 1).
size_t LogicalProcessors();

class WorkerPool {
 public:
  // `threads` helpers besides the callers.
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool: one helper per logical processor but one (the
  // caller is the last worker). Created on first use, never destroyed.
  static WorkerPool& Shared();

  void ParallelFor(size_t n, const std::function<void(size_t)>& fn) EXCLUDES(mu_);

 private:
  struct Job {
    const std::function<void(size_t)>* fn;
    size_t n;
    size_t next = 0;  // guarded by the pool's mu_
    Mutex doneMu;
    size_t done GUARDED_BY(doneMu) = 0;
    CondVar doneCv;
  };
  // Claims the next piece of the oldest job with work left; false if none.
  bool claim(Job** job, size_t* index) REQUIRES(mu_);
  static void finish(Job* job);
  void loop() EXCLUDES(mu_);

  Mutex mu_;
  CondVar work_;
  std::deque<Job*> jobs_ GUARDED_BY(mu_);  // jobs with unclaimed pieces
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace velk
