#pragma once
// Scaling, cropping and encoding of captured images, in memory only.

#include <cstdint>
#include <optional>
#include <string>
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

// RFC 4648 Base64, standard alphabet, padded, no line breaks.
std::string base64(const uint8_t* data, size_t size);

}  // namespace vantor
