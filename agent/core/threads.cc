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

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

void WorkQueue::async(std::function<void()> item) {
  std::lock_guard<std::mutex> lock(lock_);
  items_.push_back(std::move(item));
  wake_.notify_one();
}

void WorkQueue::sync(const std::function<void()>& item) {
  std::promise<void> done;
  async([&] {
    item();
    done.set_value();
  });
  done.get_future().wait();
}

void WorkQueue::loop() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !items_.empty(); });
    if (items_.empty()) return;  // stopping, and nothing left to run
    auto item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    item();
    lock.lock();
  }
}

}  // namespace vantor
