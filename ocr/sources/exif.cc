#include "sources/exif.h"

#include <cstring>

namespace vantor::ocr {

std::optional<std::uint32_t> exifOrientation(const std::uint8_t* data, std::size_t size) {
  if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0) return std::nullopt;
  const std::uint8_t* tiff = data + 6;
  const std::size_t len = size - 6;
  if (len < 8) return std::nullopt;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | (u16(at + 2) << 16) : (u16(at) << 16) | u16(at + 2);
  };
  if (u16(2) != 42) return std::nullopt;
  const std::size_t ifd = u32(4);
  if (ifd > len - 2) return std::nullopt;
  const std::size_t count = u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if (entry + 12 > len) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    const std::uint32_t type = u16(entry + 2);
    if (type == 3) return u16(entry + 8);   // SHORT, stored in the value field
    if (type == 4) return u32(entry + 8);   // LONG, written so by some tools
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vantor::ocr
