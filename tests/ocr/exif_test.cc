#include "sources/exif.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::ocr {
namespace {

std::string le16(unsigned v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(unsigned v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be32(unsigned v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// An EXIF block whose IFD0 holds a Make entry, then the entry under test.
std::string exif(bool little, unsigned tag, unsigned type, unsigned value) {
  auto u16 = little ? le16 : be16;
  auto u32 = little ? le32 : be32;
  std::string entry = u16(tag) + u16(type) + u32(1);
  entry += type == 3 ? u16(value) + u16(0) : u32(value);
  return std::string("Exif\0\0", 6) + (little ? "II" : "MM") + u16(42) + u32(8) + u16(2) +
         u16(0x010F) + u16(2) + u32(4) + u32(0) + entry + u32(0);
}

std::optional<std::uint32_t> read(const std::string& s) {
  return exifOrientation(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Exif, OrientationTag) {
  EXPECT_EQ(read(exif(true, 0x0112, 3, 6)), 6u);
  EXPECT_EQ(read(exif(false, 0x0112, 3, 6)), 6u);
  EXPECT_EQ(read(exif(false, 0x0112, 3, 8)), 8u);
  EXPECT_EQ(read(exif(true, 0x0112, 4, 3)), 3u);
  EXPECT_EQ(read(exif(true, 0x0112, 3, 0)), 0u);   // passed on unchecked
  EXPECT_EQ(read(exif(true, 0x0112, 3, 99)), 99u);
  EXPECT_EQ(read(exif(true, 0x0110, 3, 6)), std::nullopt);  // another tag
  EXPECT_EQ(read(exif(true, 0x0112, 2, 6)), std::nullopt);  // ASCII is no orientation
}

TEST(Exif, MalformedBlocksReadNothing) {
  const std::string good = exif(true, 0x0112, 3, 6);
  EXPECT_EQ(read(""), std::nullopt);
  EXPECT_EQ(read("Exif"), std::nullopt);
  EXPECT_EQ(read(std::string("XMP\0\0\0", 6) + good.substr(6)), std::nullopt);
  for (std::size_t cut = 0; cut < good.size() - 4; ++cut) {
    EXPECT_EQ(read(good.substr(0, cut)), std::nullopt) << cut;
  }
  std::string farIfd = good;
  farIfd.replace(10, 4, le32(0xFFFFFFF0u));
  EXPECT_EQ(read(farIfd), std::nullopt);
  // A count running past the end stops at the end.
  std::string manyEntries = exif(true, 0x0110, 3, 6);
  manyEntries.replace(14, 2, le16(0xFFFF));
  EXPECT_EQ(read(manyEntries), std::nullopt);
}

}  // namespace
}  // namespace vantor::ocr
