#include "engine/worker_pool.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace velk {

size_t LogicalProcessors() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
#endif
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_.NotifyAll();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: searches may run while statics are torn down.
  static WorkerPool* pool = new WorkerPool(LogicalProcessors() - 1);
  return *pool;
}

bool WorkerPool::claim(Job** job, size_t* index) {
  while (!jobs_.empty()) {
    Job* j = jobs_.front();
    if (j->next < j->n) {
      *job = j;
      *index = j->next++;
      if (j->next == j->n) jobs_.pop_front();
      return true;
    }
    jobs_.pop_front();
  }
  return false;
}

void WorkerPool::finish(Job* job) {
  // The caller may return (and free the job) as soon as it sees the last
  // piece done, so nothing touches the job after this lock is released.
  MutexLock lock(job->doneMu);
  if (++job->done == job->n) job->doneCv.NotifyAll();
}

void WorkerPool::loop() {
  MutexLock lock(mu_);
  while (true) {
    Job* job;
    size_t i;
    if (claim(&job, &i)) {
      lock.Unlock();
      (*job->fn)(i);
      finish(job);
      lock.Lock();
      continue;
    }
    if (stop_) return;
    work_.Wait(mu_);
  }
}

void WorkerPool::ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || threads_.empty()) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  {
    MutexLock lock(mu_);
    jobs_.push_back(&job);
  }
  if (n - 1 >= threads_.size())
    work_.NotifyAll();
  else
    for (size_t k = 0; k < n - 1; k++) work_.NotifyOne();
  // Work on this job's own pieces until none is left unclaimed.
  while (true) {
    size_t i;
    {
      MutexLock lock(mu_);
      if (job.next >= job.n) break;
      i = job.next++;
      if (job.next == job.n) {
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
          if (*it == &job) {
            jobs_.erase(it);
            break;
          }
      }
    }
    fn(i);
    finish(&job);
  }
  MutexLock lock(job.doneMu);
  while (job.done != job.n) job.doneCv.Wait(job.doneMu);
}

}  // namespace velk
