// Feeds arbitrary bytes through the reader (line splitting, the line-length
// limit), the request loop and the dispatcher on the scripted desktop, and
// through one-shot parameter parsing. Any crash, hang or sanitizer report
// is a finding.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/request_loop.h"
#include "scripted/harness.h"

namespace {

// Small, so that inputs within -max_len reach the overlong-line path.
constexpr size_t kFuzzMaxLine = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantor;
  // One worker for the whole run: a thread per input would cost more than
  // the input and make coverage differ between runs.
  static WorkQueue work;
  int fds[2];
  // An empty pipe takes 64 KiB without blocking; -max_len stays below.
  if (size > 65536 || pipe2(fds, O_CLOEXEC) != 0) return -1;

  testing::AgentHarness h(size % 2 == 0);
  h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 1440, 900), 2, "Built-in");
  h.platform.scriptedDisplays().add(2, Rect::make(-1920, 0, 1920, 1080), 1, "Left");
  h.agent.heldButtons.add("left", {1, 1});
  {
    RequestLoop loop(h.agent, work);
    const bool written = size == 0 || write(fds[1], data, size) == static_cast<ssize_t>(size);
    close(fds[1]);
    if (written) readLines(fds[0], loop, -1, kFuzzMaxLine);
    close(fds[0]);
    loop.onEndOfInput();
  }

  // The same bytes as a one-shot command line's parameters.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json params = oneShotParams(&text);
  respond(h.agent, "cli", [&] { return Json{{"echo", params}}; });
  return 0;
}
