// Feeds arbitrary bytes through the reader (line splitting, the line-length
// limit), the request loop and the dispatcher on the scripted desktop, and
// through one-shot parameter parsing. Any crash, hang or sanitizer report
// is a finding.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/request_loop.h"
#include "scripted/harness.h"

namespace {

// Small, so that inputs within -max_len reach the overlong-line path.
constexpr size_t kFuzzMaxLine = 2048;
// Smaller than a line may be, so that lines and line ends are split.
constexpr size_t kFuzzChunk = 1500;
// Lines read from one input. Every path of the loop is taken within a few
// lines (a request, then a cancel, a second request, end of input), and
// the work queue runs each request before the next is read, so further
// lines only repeat paths: an input of hundreds of tiny lines would cost
// as much as hundreds of inputs and find nothing more.
constexpr size_t kFuzzMaxLines = 8;

// The input up to and with the line end that ends its kFuzzMaxLines-th
// line.
size_t firstLines(const char* bytes, size_t size) {
  size_t at = 0;
  for (size_t line = 0; line < kFuzzMaxLines; ++line) {
    const void* end = std::memchr(bytes + at, '\n', size - at);
    if (!end) return size;
    at = static_cast<size_t>(static_cast<const char*>(end) - bytes) + 1;
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantor;
  // Requests run on this thread as they are read: no hand-off per input,
  // and the same input always takes the same paths.
  static WorkQueue work(WorkQueue::kInline);

  // Inputs of even length run dry; each request seed comes in both lengths.
  testing::AgentHarness h(size % 2 == 0);
  h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 1440, 900), 2, "Built-in");
  h.platform.scriptedDisplays().add(2, Rect::make(-1920, 0, 1920, 1080), 1, "Left");
  h.agent.heldButtons.add("left", {1, 1});
  {
    RequestLoop loop(h.agent, work);
    // In pieces, as reads from a pipe arrive, so that lines straddle them.
    LineSplitter lines(loop, kFuzzMaxLine);
    const char* bytes = reinterpret_cast<const char*>(data);
    const size_t used = firstLines(bytes, size);
    bool more = true;
    for (size_t at = 0; more && at < used; at += kFuzzChunk) more = lines.feed(bytes + at, std::min(kFuzzChunk, used - at));
    if (more) lines.finish();
    loop.onEndOfInput();
  }

  // The same bytes as a one-shot command line's parameters.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json params = oneShotParams(&text);
  respond(h.agent, "cli", [&] { return Json{{"echo", params}}; });
  return 0;
}
