#pragma once
// Process-wide state of the agent, created once at start-up.

#include <unistd.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <set>
#include <string>
#include <utility>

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
  // Cancels every request read before sequence number upTo.
  void cancel(int64_t upTo);
  bool isCancelled(int64_t seq);
  int64_t watermark();

 private:
  std::mutex lock_;  // guards watermark_
  int64_t watermark_ = 0;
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
  void releaseHeld();

 private:
  MainThread* mainThread_;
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
