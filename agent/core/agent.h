#pragma once
// Process-wide state of the agent, created once at start-up.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "accessibility/ref_store.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/output.h"
#include "core/threads.h"
#include "platform/platform.h"

namespace vantor {

inline constexpr int64_t PROTOCOL_VERSION = 1;

// Stamped into every synthetic event so the agent's own input can be told
// apart from the user's.
inline constexpr int64_t USER_DATA_TAG = 0x56414E544F520001;  // "VANTOR" 1

class Cancellation {
 public:
  // Cancels every request read before sequence number upTo. One-shot
  // requests (sequence 0) are never cancelled this way.
  void cancel(int64_t upTo);
  // Stops every request, one-shot ones included: the process is ending.
  void stopAll() { stopping_.store(true); }
  bool isCancelled(int64_t seq) const;
  int64_t watermark() const { return watermark_.load(); }

 private:
  std::atomic<int64_t> watermark_{0};
  std::atomic<bool> stopping_{false};
};

// Requests read and not yet answered, oldest first, so that an agent that
// must end early can still answer each one.
class PendingReplies {
 public:
  void add(int64_t seq, const Json& id);
  // Runs `write` (which writes the reply of seq) and forgets seq, both
  // under the lock that endAll takes, so a reply is never written twice.
  void answer(int64_t seq, const std::function<void()>& write);
  // Keeps the lock for good (the process is ending) and returns the ids
  // of every unanswered request; waits at most `wait` for a reply being
  // written.
  std::vector<Json> endAll(std::chrono::milliseconds wait);

 private:
  std::recursive_timed_mutex lock_;  // guards pending_
  std::deque<std::pair<int64_t, Json>> pending_;
};

// Mouse buttons pressed by one request and left down for a later one.
class HeldButtons {
 public:
  void add(const std::string& name, Point at);
  void remove(const std::string& name);
  bool contains(const std::string& name);
  // Empties the table and returns what it held.
  std::map<std::string, Point> take();

 private:
  std::mutex heldLock_;  // guards held_
  std::map<std::string, Point> held_;
};

class CommandScope;

class Agent {
 public:
  Agent(Platform& p, Output& out, bool dry, MainThread* mainThread = nullptr)
      : platform(p), output(out), dryRun(dry), pid(static_cast<int64_t>(::getpid())), mainThread_(mainThread) {}

  Platform& platform;
  Output& output;
  const bool dryRun;
  const int64_t pid;
  Cancellation cancellation;
  HeldButtons heldButtons;
  PendingReplies pending;
  // Element references handed out by observations.
  RefStore refs;

  void logLine(std::string_view text) { output.logLine(text); }

  // Runs the body on the main thread and returns its result.
  template <class F>
  auto onMain(F&& body) -> decltype(body()) {
    if (!mainThread_) return body();
    using R = decltype(body());
    if constexpr (std::is_void_v<R>) {
      mainThread_->runSync([&] { body(); });
    } else {
      std::optional<R> result;
      mainThread_->runSync([&] { result.emplace(body()); });
      return std::move(*result);
    }
  }

  // Releases every held mouse button at the current pointer position.
  // Work thread only.
  void releaseHeld();

  // The scope of the command running on the work thread; none between
  // commands.
  CommandScope* scope() const { return scope_; }

 private:
  friend class CommandScope;
  MainThread* mainThread_;
  CommandScope* scope_ = nullptr;
};

// What one command pressed or changed, put back however the command ends:
// by returning, by a HelperError or any other exception, or by a cancel.
// The dispatcher opens one around every command, on the work thread.
//
// Two layers of undo, run by the destructor in this order:
//  - holds: each thing the core pressed and has not yet let go (a button
//    in the middle of a click or drag, modifier keys, a key of a chord),
//    registered under a name with hold() and dropped with let() once the
//    command released it itself. Whatever is still held is undone, newest
//    first.
//  - the backend's EventService::endOfCommand(), which releases anything
//    the backend itself left down and restores temporary state it set up
//    for delivery (a remapped key code, say).
// Buttons held on purpose across commands (mouse_down) live in
// Agent::heldButtons instead, and are released by cancel, end of input
// and signals.
class CommandScope {
 public:
  explicit CommandScope(Agent& agent);
  ~CommandScope();
  CommandScope(const CommandScope&) = delete;
  CommandScope& operator=(const CommandScope&) = delete;

  // Registers an undo under `name`, replacing one of the same name.
  void hold(const std::string& name, std::function<void()> undo);
  // The command released `name` itself: nothing left to undo.
  void let(const std::string& name);

 private:
  Agent& agent_;
  CommandScope* outer_;
  std::vector<std::pair<std::string, std::function<void()>>> holds_;
};

// The request being run: its sequence number and the agent it runs in.
struct Job {
  int64_t seq = 0;
  Agent* agent = nullptr;
  // False for commands that cannot be cancelled once started.
  bool cancellable = true;

  // Fails with "cancelled"/"stopped" once a later cancel has arrived.
  void check() const;
  // Waits ms milliseconds in slices of at most 20 ms, checking before each
  // slice and once at the end.
  void sleep(double ms) const;
};

// The dry-run reply: logs "dry-run " + description and answers the extra
// fields with "dryRun": true.
Json dry(Agent& agent, const std::string& description, Json extra = Json::object());

}  // namespace vantor
