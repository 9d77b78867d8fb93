// vantor-agent: a JSON-lines desktop automation service on the X display
// named by DISPLAY, or one command run once (one-shot mode).

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent.h"
#include "core/dispatcher.h"
#include "core/errors.h"
#include "core/request_loop.h"
#include "core/shutdown.h"
#include "mcp/server.h"
#include "platform/session/root.h"

namespace {

using namespace vantor;

struct ReaderArgs {
  Agent* agent;
  WorkQueue* work;
  Shutdown* shutdown;
  bool mcp;  // --mcp: the Model Context Protocol instead of JSON lines
};

// Input ended and what was read has answered. A stop signal taken in the
// meantime ends the process by that signal, as its sender expects: this
// end then waits for that one instead of exiting with status 0 first.
[[noreturn]] void endAfterInput(Shutdown& shutdown) {
  shutdown.finish(0);
  for (;;) pause();
}

void* readerMain(void* p) {
  auto* args = static_cast<ReaderArgs*>(p);
  if (args->mcp) {
    mcp::serve(*args->agent, *args->work);
    endAfterInput(*args->shutdown);
  }
  RequestLoop loop(*args->agent, *args->work);
  loop.writeReady();
  readLines(STDIN_FILENO, loop, STDOUT_FILENO);
  loop.onEndOfInput();
  endAfterInput(*args->shutdown);
}

bool dryRunFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--dry-run") == 0) return true;
  const char* env = getenv("VANTOR_AGENT_INPUT_DRY_RUN");
  return env && strcmp(env, "1") == 0;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// A supervisor stopping the agent must not leave the user's button down:
// the signal is taken on a thread of its own and the clean-up runs on the
// work thread, which owns the input.
void handleStopSignals(Shutdown& shutdown) {
  std::thread([&shutdown] {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) shutdown.finish(0, sig);
    }
  }).detach();
}


}  // namespace

int main(int argc, char** argv) {
  // One heap for every thread: malloc_trim gives back the top of the main
  // heap only, so memory a long line or a burst left in another thread's
  // heap would stay resident for good.
  mallopt(M_ARENA_MAX, 1);
  // A screenshot's buffers (the reply alone is hundreds of kilobytes) are
  // freed after each request; by default the heap hands them back at once
  // and the next request faults them in again, which cost a third of a
  // screenshot's time. Kept up to these bounds instead; the request loop
  // trims the heap once a backlog of requests or long lines drains.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A screenshot is a reply of hundreds of kilobytes: with room for it in
  // the pipe it leaves in one write, instead of one hand-off to the reader
  // per 64 KB. Not a pipe, or a limit below this: the default stays.
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  // A host that closes its end of our output must not kill us with a
  // signal: the failed write ends the process with status 0 instead.
  signal(SIGPIPE, SIG_IGN);

  const bool dryRun = dryRunFlag(argc, argv);
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--", 2) != 0) positional.emplace_back(argv[i]);
  // A host that asked for the Model Context Protocol must not get a plain
  // reply line on its stream instead.
  if (mcp::requested(argc, argv) && !positional.empty()) {
    const std::string line = "vantor-agent: --mcp serves tools and runs no one-shot command (" + positional[0] + ")\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    return 2;
  }
  // A read-only command run once presses nothing, so a stop signal has
  // nothing to release: it runs on this thread, and no work or signal
  // thread is started for it.
  const bool runHere = !positional.empty() && isReadOnlyCommand(positional[0]);

  // Blocked before any thread starts, so every thread inherits the mask
  // and only the signal thread receives them.
  const sigset_t stops = stopSignals();
  if (!runHere) pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  static FdSink sink(STDOUT_FILENO, STDERR_FILENO);
  static Output output(sink);
  // Never destroyed: the process ends with _exit while it may still run.
  static WorkQueue& work = runHere ? *new WorkQueue(WorkQueue::kInline) : *new WorkQueue;
  // Opened on the work thread, where every command runs: the connection
  // that proves the display answers is the one the commands use.
  std::string error;
  static std::unique_ptr<Platform> platform;
  work.sync([&error] {
    platform = session::openPlatform(&error, &connectionLost);
  });
  if (!platform) {
    output.logLine(error);
    return 1;
  }
  static MainThread mainThread;
  static Agent agent(*platform, output, dryRun, &mainThread);
  static Shutdown shutdown(agent, work);
  shutdown.install();
  output.setOnBrokenOutput([] { shutdown.finish(0); });
  if (!runHere) handleStopSignals(shutdown);

  if (!positional.empty()) {
    const std::string cmd = positional[0];
    const Json params = oneShotParams(positional.size() > 1 ? &positional[1] : nullptr);
    // Inline when runHere: the queue then runs it on this thread at once.
    work.async([cmd, params] {
      agent.pending.add(0, "cli");
      const Json reply = envelope("cli", [&] { return handle(agent, cmd, params, Job{0, &agent}); });
      agent.pending.answer(0, [&] { agent.output.writeLine(reply); });
      _exit(0);
    });
    mainThread.run();
    return 0;
  }

  static ReaderArgs args{&agent, &work, &shutdown, mcp::requested(argc, argv)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4 * 1024 * 1024);
  pthread_t reader;
  if (pthread_create(&reader, &attr, readerMain, &args) != 0) {
    output.logLine("cannot start the reader thread");
    return 1;
  }
  pthread_attr_destroy(&attr);
  mainThread.run();
  return 0;
}
