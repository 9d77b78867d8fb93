// Feeds arbitrary bytes, as lines, through the reader and the dispatcher on
// the scripted desktop, and through one-shot parameter parsing. Any crash,
// hang or sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/request_loop.h"
#include "scripted/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantor;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  testing::AgentHarness h(size % 2 == 0);
  h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 1440, 900), 2, "Built-in");
  h.platform.scriptedDisplays().add(2, Rect::make(-1920, 0, 1920, 1080), 1, "Left");
  h.agent.heldButtons.add("left", {1, 1});
  {
    WorkQueue work;
    RequestLoop loop(h.agent, work);
    size_t start = 0;
    while (start <= input.size()) {
      size_t nl = input.find('\n', start);
      if (nl == std::string_view::npos) nl = input.size();
      std::string_view line = input.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!loop.onLine(line)) break;
      start = nl + 1;
    }
    loop.onEndOfInput();
  }

  // The same bytes as a one-shot command line's parameters.
  const std::string text(input);
  const Json params = oneShotParams(&text);
  respond(h.agent, "cli", [&] { return Json{{"echo", params}}; });
  return 0;
}
