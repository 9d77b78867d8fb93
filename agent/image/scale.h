#pragma once
// Sizes, the area-averaging downscale and cropping of captured images.

#include <cstdint>
#include <optional>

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

// A positive size and pixels to match it.
bool wellFormed(const Image& image);

// The two implementations of the area average resized() picks between:
// `vector` (x86-64 only; 8-bit weights, so down to half size at most) where
// it applies, else `portable` (14-bit weights, any size). Writes width x
// height pixels to `out`; false, with nothing written, when the path does
// not apply to these sizes or this machine.
enum class AreaPath { vector, portable };
bool areaAverage(const Image& image, int width, int height, AreaPath path, uint8_t* out);

}  // namespace vantor
