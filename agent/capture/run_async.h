#pragma once
// Runs a blocking body on a thread of its own while the caller waits for at
// most a time limit, so that a screen source that stops answering costs the
// work queue a bounded wait instead of every later request.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/errors.h"

namespace vantor {

// The body's value, or its exception rethrown unchanged; "timeout" with
// timeoutMessage when it has not finished in time. The body is not stopped
// then: it runs on, and its outcome is dropped when it ends, so it must own
// (copy) everything it touches except objects that live as long as the
// process.
template <class T, class Body>
T runAsync(double timeoutSeconds, const char* timeoutMessage, Body body) {
  struct Slot {
    std::mutex lock;  // guards everything below
    std::condition_variable finished;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, body = std::move(body)]() mutable {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(body());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> hold(slot->lock);
      slot->value = std::move(value);
      slot->error = error;
      slot->done = true;
      slot->finished.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    throw HelperError(code::kFailed, std::string("cannot start a thread: ") + e.what());
  }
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

}  // namespace vantor
