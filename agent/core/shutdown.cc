#include "core/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vantor {
namespace {

std::atomic<Shutdown*> installed{nullptr};

void endBy(int status, int sig) {
  if (sig != 0) {
    // The default action reports the signal to whoever waits for us.
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }
  _exit(status);
}

[[noreturn]] void waitForExit() {
  for (;;) ::pause();
}

}  // namespace

Shutdown::Shutdown(Agent& agent, WorkQueue& work, EndFn end) : agent_(agent), work_(work), end_(end ? end : endBy) {}

void Shutdown::install() { installed.store(this); }

void Shutdown::finish(int status, int sig) {
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return;
  agent_.cancellation.stopAll();
  auto cleanUp = [this] {
    try {
      agent_.output.flush();
      agent_.releaseHeld();
      agent_.platform.events().endOfCommand();
    } catch (...) {
    }
  };
  if (work_.isCurrent()) {
    cleanUp();
    end_(status, sig);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  work_.interrupt([done, cleanUp] {
    cleanUp();
    done->set_value();
  });
  done->get_future().wait_for(std::chrono::milliseconds(kCleanupWaitMs));
  end_(status, sig);
}

void Shutdown::lost(const std::string& message) {
  if (state_.exchange(2) == 2) waitForExit();
  // Whatever blocks below (a host that stopped reading), the process ends.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kCleanupWaitMs));
    _exit(1);
  }).detach();
  agent_.cancellation.stopAll();
  for (const Json& id : agent_.pending.endAll(std::chrono::milliseconds(kCleanupWaitMs)))
    agent_.output.writeLine(Json{{"ok", false}, {"code", code::kFailed}, {"error", message}, {"id", id}});
  agent_.output.flush();
  agent_.logLine(message);
  _exit(1);
}

void connectionLost(const std::string& message) {
  if (Shutdown* target = installed.load()) target->lost(message);
  // Before the agent is up there is nothing to answer.
  const std::string line = "vantor-agent: " + message + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
  }
  _exit(1);
}

}  // namespace vantor
