// vantor-agent: a JSON-lines desktop automation service on the X display
// named by DISPLAY, or one command run once (one-shot mode).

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
#include "core/request_loop.h"
#include "platform/tesseract/tesseract_recognizer.h"
#include "platform/x11/x11_platform.h"

namespace {

using namespace vantor;

struct ReaderArgs {
  Agent* agent;
  WorkQueue* work;
};

void* readerMain(void* p) {
  auto* args = static_cast<ReaderArgs*>(p);
  RequestLoop loop(*args->agent, *args->work);
  loop.writeReady();
  readLines(STDIN_FILENO, loop);
  loop.onEndOfInput();
  _exit(0);
}

// Debian's Tesseract runs its network on OpenMP threads, which on a small
// machine make recognition several times slower; the runtime reads the
// limit only when it starts, so the process starts again once with it set.
// A limit the caller set is kept, which also ends the recursion.
void limitEngineThreads(char** argv) {
  if (getenv("OMP_THREAD_LIMIT") != nullptr) return;
  if (setenv("OMP_THREAD_LIMIT", "1", 1) != 0) return;
  execv("/proc/self/exe", argv);
}

bool dryRunFlag(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--dry-run") == 0) return true;
  const char* env = getenv("VANTOR_AGENT_INPUT_DRY_RUN");
  return env && strcmp(env, "1") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  limitEngineThreads(argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A host that closes its end of our output must not kill us with a
  // signal: the failed write ends the process with status 0 instead.
  signal(SIGPIPE, SIG_IGN);

  const bool dryRun = dryRunFlag(argc, argv);
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--", 2) != 0) positional.emplace_back(argv[i]);

  static FdSink sink(STDOUT_FILENO, STDERR_FILENO);
  static Output output(sink);
  std::string error;
  static std::unique_ptr<Platform> platform = x11::openPlatform(&error, [] { return makeTesseractRecognizer(); });
  if (!platform) {
    output.logLine(error);
    return 1;
  }
  static MainThread mainThread;
  static Agent agent(*platform, output, dryRun, &mainThread);
  static WorkQueue* work = nullptr;  // server mode's queue, once it runs
  output.setOnBrokenOutput([] {
    // Held buttons are released by the thread that owns the X connection
    // that pressed them: the work queue, after the command it runs.
    if (work && !work->isCurrent()) {
      work->async([] {
        agent.releaseHeld();
        _exit(0);
      });
      for (;;) pause();
    }
    agent.releaseHeld();
    _exit(0);
  });

  if (!positional.empty()) {
    const std::string cmd = positional[0];
    const Json params = oneShotParams(positional.size() > 1 ? &positional[1] : nullptr);
    std::thread([cmd, params] {
      respond(agent, "cli", [&] { return handle(agent, cmd, params, Job{0, &agent}); });
      _exit(0);
    }).detach();
    mainThread.run();
    return 0;
  }

  static WorkQueue queue;
  work = &queue;
  static ReaderArgs args{&agent, &queue};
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
