// BoundedQueue: a closable queue of fixed capacity handing each item to
// exactly one consumer, the channel between a producer (a scan's walk, a
// content run) and its reader tasks. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "platform/thread_annotations.h"

namespace velk {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds `item` unless the queue is full or closed; never waits.
  bool TryPush(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.NotifyOne();
    return true;
  }

  // Adds `item`, waiting while the queue is full. False once closed.
  bool Push(T item) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) notFull_.Wait(mu_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.NotifyOne();
    return true;
  }

  // The next item, waiting while the queue is empty and open; nothing once
  // the queue is closed and drained.
  std::optional<T> Pop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) notEmpty_.Wait(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.NotifyOne();
    return item;
  }

  // No more pushes; consumers still drain what is queued.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  CondVar notEmpty_, notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace velk
