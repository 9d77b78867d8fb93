#pragma once
// The window server's list of windows, front to back.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace vantor {

// One window as the window server tells it. Any member may be missing: a
// window that vanished while being read, a client that set no title or
// process; readers must cope.
struct WindowInfo {
  std::optional<int64_t> number;
  std::optional<int64_t> ownerPid;
  std::optional<std::string> ownerName;
  std::optional<std::string> name;
  std::optional<int64_t> layer;
  std::optional<double> alpha;
  std::optional<Rect> bounds;  // global points
};

class WindowService {
 public:
  virtual ~WindowService() = default;
  static constexpr uint32_t kOnScreenOnly = 1;
  static constexpr uint32_t kExcludeDesktopElements = 16;
  // Front to back; none when the list cannot be read.
  virtual std::optional<std::vector<WindowInfo>> windowList(uint32_t options) = 0;
};

}  // namespace vantor
