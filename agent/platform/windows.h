#pragma once
// The window server's list of windows, front to back.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vantor {

// Each entry is a dictionary with any of the keys "kCGWindowNumber",
// "kCGWindowOwnerPID", "kCGWindowOwnerName", "kCGWindowName",
// "kCGWindowLayer", "kCGWindowAlpha" and "kCGWindowBounds" (itself a
// dictionary of "X", "Y", "Width", "Height" in global points). Any key may
// be missing or ill-typed; readers must cope.
class WindowService {
 public:
  virtual ~WindowService() = default;
  static constexpr uint32_t kOnScreenOnly = 1;
  static constexpr uint32_t kExcludeDesktopElements = 16;
  // Front to back; none when the list cannot be read.
  virtual std::optional<nlohmann::json> windowList(uint32_t options) = 0;
};

}  // namespace vantor
