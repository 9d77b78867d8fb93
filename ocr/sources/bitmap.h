// A decoded page or frame: 8-bit grey, rows packed, white = 255.
#pragma once

#include <cstdint>
#include <vector>

namespace vantor::ocr {

struct Bitmap {
  int width = 0;
  int height = 0;
  int resolution = 0;            // pixels per inch (vertical) when known, else 0
  int horizontalResolution = 0;  // when it differs from `resolution`, else 0
  std::vector<std::uint8_t> gray;
};

// Decoders refuse frames above this many pixels instead of allocating for a
// hostile header: 50 megapixels holds a 600-dpi A4 page, and the engine needs
// about 4 bytes for each pixel of a frame it reads.
inline constexpr std::int64_t kMaxFramePixels = 50'000'000;

// Frames of one image file read at most this many pixels together; later
// frames are left out. 200 pages of 300 dpi A4 fit; a small file that
// animates 10,000 large frames does not keep the engine busy for long.
inline constexpr std::int64_t kMaxDocumentPixels = 2'000'000'000;

}  // namespace vantor::ocr
