#pragma once
// Screen capture.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace vantor {

// Byte order of the four bytes of each pixel. The fourth byte is alpha in
// RGBA and is ignored in BGRX (what an X server hands out), so a capture
// need not be reordered before it is scaled or encoded.
enum class PixelOrder { RGBA, BGRX };

// 8 bits per channel, 4 bytes per pixel, rows top to bottom, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  PixelOrder order = PixelOrder::RGBA;
  // Instead of rgba (then empty): read-only pixels lent by the capture (its
  // shared memory with the X server) or by the scaler (a recycled buffer),
  // held while any copy of the image lives, so a screenshot is scaled and
  // encoded without copying or zeroing megabytes first.
  std::shared_ptr<const uint8_t> lent;

  const uint8_t* pixels() const { return lent ? lent.get() : rgba.data(); }
};

struct CaptureResult {
  std::optional<Image> image;
  // When there is no image: "permission", "timeout" or "failed", with a message.
  std::string errorCode;
  std::string errorMessage;
};

// Both calls are made from one thread at a time, but not always the same
// one: the caller bounds each call with a deadline of its own and may give
// up on a call that is still running. The pointer is never drawn.
class CaptureService {
 public:
  virtual ~CaptureService() = default;
  // What the screen shows inside rect (global points, inside the display's
  // bounds), as an image of exactly pixelWidth x pixelHeight.
  virtual CaptureResult captureScreen(const Rect& rect, uint32_t displayId, int pixelWidth, int pixelHeight) = 0;
  // Only the listed windows (window numbers of the window list, front to
  // back) painted in stacking order over the desktop background, so that
  // what other windows hide behind them shows.
  virtual CaptureResult captureWindows(const Rect& rect, int pixelWidth, int pixelHeight,
                                       const std::vector<uint32_t>& windowsFrontToBack) = 0;
};

}  // namespace vantor
