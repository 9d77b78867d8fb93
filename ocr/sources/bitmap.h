// A decoded page or frame: 8-bit grey, rows packed, white = 255.
#pragma once

#include <cstdint>
#include <vector>

namespace vantor::ocr {

struct Bitmap {
  int width = 0;
  int height = 0;
  int resolution = 0;  // pixels per inch when known, else 0
  std::vector<std::uint8_t> gray;
};

// Decoders refuse frames above this many pixels instead of allocating
// gigabytes for a hostile header: 100 megapixels is a 600-dpi A1 sheet.
inline constexpr std::int64_t kMaxFramePixels = 100'000'000;

}  // namespace vantor::ocr
