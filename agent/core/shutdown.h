#pragma once
// The ways the agent ends while requests may still be running or queued:
// a host that stops listening, a signal, and a lost desktop connection.

#include <atomic>
#include <string>

#include "core/agent.h"
#include "core/threads.h"

namespace vantor {

class Shutdown {
 public:
  // `work` is the queue every command runs on: the thread that posts
  // input, and so the one that must release it.
  // How the process ends: exit with status, or die of signal sig when it
  // is not 0. Replaced in tests.
  using EndFn = void (*)(int status, int sig);
  Shutdown(Agent& agent, WorkQueue& work, EndFn end = nullptr);

  // Makes this the target of connectionLost for the whole process.
  void install();

  // From any thread: stops every request, then on the work thread
  // releases held buttons and whatever the backend left down, and ends
  // the process with `status`, or by the default action of signal `sig`
  // when it is not 0. The clean-up gets at most kCleanupWait; a command
  // that does not yield by then is abandoned. Returns at once when an end
  // is already under way (the caller then carries on), and after a test's
  // end function.
  void finish(int status, int sig = 0);

  // From any thread, never returns: answers every request read and not
  // yet answered with "failed" and `message`, writes `message` as one
  // diagnostic line and exits with status 1. Nothing is posted: the
  // connection that would carry it is gone.
  [[noreturn]] void lost(const std::string& message);

  static constexpr int kCleanupWaitMs = 2000;

 private:
  Agent& agent_;
  WorkQueue& work_;
  EndFn end_;
  std::atomic<int> state_{0};  // 0 running, 1 finishing, 2 lost
};

// The platform calls this, from any thread (its own connection callbacks
// included), once its connection to the desktop (the X server, the
// session bus) is gone. Never returns and never joins a thread.
[[noreturn]] void connectionLost(const std::string& message);

}  // namespace vantor
