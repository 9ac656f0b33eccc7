#include "engine/watcher.h"

#include <thread>

namespace velk {
namespace {
constexpr auto kWatchTick = std::chrono::seconds(2);
}  // namespace

void Watcher::StopSignal::Close() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
  }
  cv.notify_all();
}

Watcher::Watcher(std::shared_ptr<Index> index)
    : index_(std::move(index)), stopChan_(std::make_shared<StopSignal>()) {}

Watcher::~Watcher() { Stop(); }

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<Index> index) {
  return std::make_shared<Watcher>(std::move(index));
}

std::string Watcher::WatchedPath() const {
  std::lock_guard<std::mutex> lock(mu_);
  return watchedPath_;
}

void Watcher::stopLocked() {
  if (!isWatching_.load()) return;
  isWatching_.store(false);
  stopChan_->Close();
}

Status Watcher::Start(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  stopLocked();
  watchedPath_ = path;
  stopChan_ = std::make_shared<StopSignal>();
  isWatching_.store(true);
  runningTasks_->fetch_add(1);
  std::thread([signal = stopChan_, running = runningTasks_] {
    auto next = std::chrono::steady_clock::now() + kWatchTick;
    std::unique_lock<std::mutex> lock(signal->mu);
    while (!signal->cv.wait_until(lock, next, [&] { return signal->closed; })) {
      // A tick: nothing to do yet.
      next += kWatchTick;
    }
    running->fetch_sub(1);
  }).detach();
  return Status();
}

void Watcher::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopLocked();
}

}  // namespace velk
