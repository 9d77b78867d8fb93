// Frames of an image file, decoded one at a time to grey bitmaps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sources/bitmap.h"

namespace vantor::ocr {

struct Frame {
  Bitmap bitmap;
  // EXIF/TIFF orientation tag (1 = upright) still to be applied; 1 when the
  // decoder has already turned the frame upright or the file records none.
  std::uint32_t orientation = 1;
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;

  // Frames the file declares, decodable or not.
  virtual std::int64_t frameCount() const = 0;

  // The frame at `index` (from 0), or none when it cannot be decoded. Frames
  // are asked for in increasing order; nothing is kept between calls except
  // what an animation needs to draw the next frame.
  virtual std::optional<Frame> frame(std::int64_t index) = 0;

  // The decoder for the file's content (PNG, JPEG, GIF, TIFF, and what
  // Leptonica reads: BMP, PNM, WebP, JPEG 2000), or null when it is none of
  // these or holds no frame.
  static std::unique_ptr<ImageSource> open(const std::string& path);
};

// Stops libtiff and Leptonica from printing on standard error.
void silenceImageDecoders();

}  // namespace vantor::ocr
