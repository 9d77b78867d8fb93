#pragma once
// PNG and JPEG encoding and Base64 of captured images, in memory only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/capture.h"

namespace vantor {

// "png" (exactly) writes a lossless PNG; any other format text writes a
// baseline JPEG at `quality` (0 to 1; values outside are clamped, and a
// quality that is not a number counts as 0.8). None when encoding fails.
std::optional<std::vector<uint8_t>> encode(const Image& image, const std::string& format, double quality);

// A baseline JPEG (4:2:0, as encode writes) made of two halves encoded one
// after the other on the calling thread: the top a whole number of 16-row
// blocks, at least as many as the bottom, joined as one image with a
// restart marker between them. It decodes to the same pixels as encode's.
// None when the image has fewer than 32 rows, or when its halves do not fit
// one restart interval each. encode() does not use it.
std::optional<std::vector<uint8_t>> encodeJpegInHalves(const Image& image, double quality);

// Two baseline JPEGs of the same width, tables and settings, topRows and
// height - topRows high, as one JPEG of `height` rows with a restart
// interval of the top one's blocks; none when they cannot be joined so.
std::optional<std::vector<uint8_t>> joinJpegHalves(std::span<const uint8_t> top, std::span<const uint8_t> bottom,
                                                   int topRows, int height);

// RFC 4648 Base64, standard alphabet, padded, no line breaks.
std::string base64(const uint8_t* data, size_t size);

}  // namespace vantor
