#pragma once
// The display inventory. Identifiers are stable unsigned 32-bit values per
// monitor; bounds are in global display coordinates (points).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace vantor {

// One entry of the screen list (the user-facing view of a display).
struct ScreenEntry {
  std::optional<uint32_t> displayId;  // none: the entry is skipped
  std::string name;
  Rect frame;
  double safeAreaTopInset = 0;
  // Usable strips left and right of a camera housing, when the screen has one.
  std::optional<Rect> auxiliaryTopLeft;
  std::optional<Rect> auxiliaryTopRight;
};

class DisplayService {
 public:
  virtual ~DisplayService() = default;
  // Active display identifiers; none when the query fails.
  virtual std::optional<std::vector<uint32_t>> activeDisplayList() = 0;
  virtual uint32_t mainDisplayId() = 0;
  virtual Rect displayBounds(uint32_t displayId) = 0;
  // Pixel width of the display's current mode; none when it has no mode.
  virtual std::optional<double> displayModePixelWidth(uint32_t displayId) = 0;
  // Read on the main thread.
  virtual std::vector<ScreenEntry> screens() = 0;
};

}  // namespace vantor
