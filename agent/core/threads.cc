#include "core/threads.h"

namespace vantor {

void MainThread::run() {
  std::unique_lock<std::mutex> lock(lock_);
  owner_ = std::this_thread::get_id();
  serving_ = true;
  for (;;) {
    wake_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    auto body = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    body();
    lock.lock();
  }
  serving_ = false;
}

void MainThread::stop() {
  std::lock_guard<std::mutex> lock(lock_);
  stopped_ = true;
  wake_.notify_all();
}

bool MainThread::isCurrent() const { return serving_ && owner_ == std::this_thread::get_id(); }

void MainThread::runSync(const std::function<void()>& body) {
  std::promise<void> done;
  bool direct;
  {
    std::lock_guard<std::mutex> lock(lock_);
    direct = !serving_ || owner_ == std::this_thread::get_id();
    if (!direct) {
      queue_.push_back([&] {
        try {
          body();
          done.set_value();
        } catch (...) {
          done.set_exception(std::current_exception());
        }
      });
      wake_.notify_one();
    }
  }
  if (direct) {
    body();
    return;
  }
  done.get_future().get();
}

WorkQueue::WorkQueue() : thread_([this] { loop(); }) {}

WorkQueue::WorkQueue(Inline) : inline_(true) {}

WorkQueue::~WorkQueue() {
  if (inline_) return;
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

void WorkQueue::async(std::function<void()> item) {
  if (inline_) {
    item();
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(lock_);
      hook = idleHook_;
    }
    if (hook) hook();
    return;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    items_.push_back(std::move(item));
    wake = idle_;
  }
  // A busy worker finds the item without a wake-up.
  if (wake) wake_.notify_one();
}

void WorkQueue::sync(const std::function<void()>& item) {
  if (inline_) {
    item();
    return;
  }
  std::promise<void> done;
  async([&] {
    item();
    done.set_value();
  });
  done.get_future().wait();
}

bool WorkQueue::hasQueued() {
  if (inline_) return false;
  if (batchLeft_ > 0) return true;
  std::lock_guard<std::mutex> lock(lock_);
  return !items_.empty();
}

void WorkQueue::setIdleHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(lock_);
  idleHook_ = std::move(hook);
}

void WorkQueue::interrupt(std::function<void()> item) {
  if (inline_) {
    item();
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  urgent_.push_back(std::move(item));
  hasUrgent_.store(true);
  wake_.notify_one();
}

void WorkQueue::runUrgent() {
  std::deque<std::function<void()>> items;
  {
    std::lock_guard<std::mutex> lock(lock_);
    items.swap(urgent_);
    hasUrgent_.store(false);
  }
  for (auto& item : items) item();
}

void WorkQueue::loop() {
  std::deque<std::function<void()>> batch;
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    if (hasUrgent_.load()) {
      lock.unlock();
      runUrgent();
      lock.lock();
    }
    if (items_.empty() && urgent_.empty() && idleHook_) {
      auto hook = idleHook_;
      lock.unlock();
      hook();
      lock.lock();
    }
    idle_ = true;
    wake_.wait(lock, [&] { return stopping_ || !items_.empty() || !urgent_.empty(); });
    idle_ = false;
    if (!urgent_.empty()) continue;
    if (items_.empty()) return;  // stopping, and nothing left to run
    // Everything queued so far, in order, without taking the lock per item.
    batch.swap(items_);
    lock.unlock();
    batchLeft_ = batch.size();
    for (auto& item : batch) {
      --batchLeft_;
      if (hasUrgent_.load()) runUrgent();
      item();
    }
    batch.clear();
    lock.lock();
  }
}

}  // namespace vantor
