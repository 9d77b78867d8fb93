#pragma once
// Screen capture.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace vantor {

// 8-bit RGBA, rows top to bottom, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

struct CaptureResult {
  std::optional<Image> image;
  // When there is no image: "permission", "timeout" or "failed", with a message.
  std::string errorCode;
  std::string errorMessage;
};

class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // rect lies inside the display's bounds; windows of excludePids are left out.
  virtual CaptureResult capture(const Rect& rect, uint32_t displayId, const std::set<pid_t>& excludePids) = 0;
};

}  // namespace vantor
