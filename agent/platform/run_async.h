#pragma once
// Runs a blocking body on another thread while the caller waits for at most
// a time limit, so that a screen source that stops answering costs the work
// queue a bounded wait instead of every later request.
//
// The thread is kept between calls: starting one per call cost more than a
// screenshot's capture, and platform code may keep per-thread state (its
// server link) on it. A thread whose body overran is left to finish and then
// ends; the next call gets a fresh one. A body may leave its thread an
// action to run once the thread has had no work for a while (whenIdle), so
// what it keeps between calls can be let go without a thread of its own.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>
#include <thread>

#include "core/errors.h"

namespace vantor {

class AsyncRunner {
 public:
  // The body's value, or its exception rethrown unchanged; "timeout" with
  // timeoutMessage when it has not finished in time. The body is not stopped
  // then: it runs on, and its outcome is dropped when it ends, so it must own
  // (copy) everything it touches except objects that live as long as the
  // process. Calls may come from any thread; they run one at a time.
  template <class T, class Body>
  T run(double timeoutSeconds, const char* timeoutMessage, Body body) {
    struct Slot {
      std::mutex lock;  // guards everything below
      std::condition_variable finished;
      bool done = false;
      std::optional<T> value;
      std::exception_ptr error;
    };
    auto slot = std::make_shared<Slot>();
    auto outcome = std::make_shared<std::pair<std::optional<T>, std::exception_ptr>>();
    post(
        [outcome, body = std::move(body)]() mutable {
          try {
            outcome->first.emplace(body());
          } catch (...) {
            outcome->second = std::current_exception();
          }
        },
        [slot, outcome] {
          std::lock_guard<std::mutex> hold(slot->lock);
          slot->value = std::move(outcome->first);
          slot->error = outcome->second;
          slot->done = true;
          slot->finished.notify_one();
        });
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeoutSeconds));
    std::unique_lock<std::mutex> hold(slot->lock);
    if (!slot->finished.wait_until(hold, deadline, [&] { return slot->done; })) {
      throw HelperError(code::kTimeout, timeoutMessage);
    }
    if (slot->error) std::rethrow_exception(slot->error);
    return std::move(*slot->value);
  }

  using Clock = std::chrono::steady_clock;

  // From a body: `action` runs on this thread once it has had no work until
  // `when`, or when the thread ends, whichever comes first; once. A later
  // call replaces it. The action must not throw. False, and nothing kept,
  // when the caller is not a runner's thread.
  static bool whenIdle(Clock::time_point when, std::function<void()> action) {
    if (!idle_) return false;
    idle_->when = when;
    idle_->action = std::move(action);
    return true;
  }

 private:
  struct Idle {
    Clock::time_point when;
    std::function<void()> action;
    // Runs the action at most once.
    void run() {
      std::function<void()> a = std::move(action);
      action = nullptr;
      if (a) a();
    }
  };
  static inline thread_local Idle* idle_ = nullptr;  // the calling runner thread's

  // What a kept thread and its runner share.
  struct Worker {
    std::mutex lock;  // guards work, done, busy and retired
    std::condition_variable wake;
    std::function<void()> work, done;
    bool busy = false;     // work is queued or running
    bool retired = false;  // ends once idle
  };

  static void serve(const std::shared_ptr<Worker>& w) {
    Idle idle;
    idle_ = &idle;
    std::unique_lock<std::mutex> hold(w->lock);
    const auto called = [&] { return w->work || w->retired; };
    for (;;) {
      if (!idle.action) {
        w->wake.wait(hold, called);
      } else if (!w->wake.wait_until(hold, idle.when, called)) {
        hold.unlock();
        idle.run();
        hold.lock();
        continue;
      }
      if (!w->work) {
        hold.unlock();
        idle.run();
        idle_ = nullptr;
        return;
      }
      std::function<void()> work = std::move(w->work), done = std::move(w->done);
      w->work = nullptr;
      w->done = nullptr;
      hold.unlock();
      work();
      work = nullptr;  // what the body held goes before the next one runs
      hold.lock();
      // Idle before the caller hears of it, so its next call finds this thread free.
      w->busy = false;
      hold.unlock();
      done();
      done = nullptr;
      hold.lock();
    }
  }

  void post(std::function<void()> work, std::function<void()> done) {
    std::lock_guard<std::mutex> hold(lock_);
    if (worker_) {
      std::lock_guard<std::mutex> inner(worker_->lock);
      if (!worker_->busy) {
        worker_->busy = true;
        worker_->work = std::move(work);
        worker_->done = std::move(done);
        worker_->wake.notify_one();
        return;
      }
      // Still on an overrun body: it ends after that one.
      worker_->retired = true;
      worker_.reset();
    }
    auto fresh = std::make_shared<Worker>();
    fresh->busy = true;
    fresh->work = std::move(work);
    fresh->done = std::move(done);
    try {
      std::thread([fresh] { serve(fresh); }).detach();
    } catch (const std::system_error& e) {
      throw HelperError(code::kFailed, std::string("cannot start a thread: ") + e.what());
    }
    worker_ = std::move(fresh);
  }

  std::mutex lock_;  // guards worker_
  std::shared_ptr<Worker> worker_;
};

}  // namespace vantor
