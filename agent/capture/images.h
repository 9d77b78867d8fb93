#pragma once
// Scaling, cropping and encoding of captured images, in memory only.

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "platform/capture.h"

namespace vantor {

// The size an image of width x height takes when its longer side is brought
// down to maxLongSide: each side times maxLongSide / longer side, rounded
// half away from zero, at least 1. Unchanged when maxLongSide <= 0 or the
// image already fits.
struct PixelSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};
PixelSize scaledSize(int width, int height, int64_t maxLongSide);

// n points at `scale` pixels per point: rounded half away from zero, at
// least 1, at most the int range.
int pixelsFor(double points, double scale);

// The image shrunk to scaledSize by area averaging (each output pixel is the
// mean of the input area it covers), or none when no scaling applies or the
// image is malformed: the caller then uses the input as it is.
std::optional<Image> scaled(const Image& image, int64_t maxLongSide);

// The image resampled to exactly width x height by area averaging; none for
// a malformed image or size.
std::optional<Image> resized(const Image& image, int width, int height);

// The pixels of image inside the rectangle (pixels, origin top-left),
// clipped to the image; none when nothing is left.
std::optional<Image> cropped(const Image& image, int x, int y, int width, int height);

// "png" (exactly) writes a lossless PNG; any other format text writes a
// baseline JPEG at `quality` (0 to 1; values outside are clamped, and a
// quality that is not a number counts as 0.8). None when encoding fails.
std::optional<std::vector<uint8_t>> encode(const Image& image, const std::string& format, double quality);

// A baseline JPEG (4:2:0, as encode writes) made of two halves encoded on
// two threads: the top a whole number of 16-row blocks, at least as many as
// the bottom, joined as one image with a restart marker between them. It
// decodes to the same pixels as encode's. None when the image has fewer than
// 32 rows, or when its halves do not fit one restart interval each.
std::optional<std::vector<uint8_t>> encodeJpegInHalves(const Image& image, double quality);

// Two baseline JPEGs of the same width, tables and settings, topRows and
// height - topRows high, as one JPEG of `height` rows with a restart
// interval of the top one's blocks; none when they cannot be joined so.
std::optional<std::vector<uint8_t>> joinJpegHalves(std::span<const uint8_t> top, std::span<const uint8_t> bottom,
                                                   int topRows, int height);

// RFC 4648 Base64, standard alphabet, padded, no line breaks.
std::string base64(const uint8_t* data, size_t size);

}  // namespace vantor
