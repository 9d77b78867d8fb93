// Orientation tag (0x0112) of an EXIF block, as carried in a JPEG APP1 segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantor::ocr {

// `data` is the APP1 payload starting with "Exif\0\0". Returns the tag of
// IFD0 as stored (not range-checked), or none when the block holds none or is
// malformed.
std::optional<std::uint32_t> exifOrientation(const std::uint8_t* data, std::size_t size);

}  // namespace vantor::ocr
