// TIFF (every page) and the other formats Leptonica reads, converted to grey.
#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <cstdio>

#include "sources/decoders.h"

namespace vantor::ocr {
namespace {

struct PixOwner {
  PIX* pix = nullptr;
  explicit PixOwner(PIX* p) : pix(p) {}
  ~PixOwner() {
    if (pix) pixDestroy(&pix);
  }
  PixOwner(const PixOwner&) = delete;
  PixOwner& operator=(const PixOwner&) = delete;
};

std::optional<Frame> toFrame(PIX* raw) {
  PixOwner pix(raw);
  if (!pix.pix) return std::nullopt;
  const std::int64_t w = pixGetWidth(pix.pix), h = pixGetHeight(pix.pix);
  if (w <= 0 || h <= 0 || w * h > kMaxFramePixels) return std::nullopt;
  if (pixGetSpp(pix.pix) == 4) {
    PixOwner blended(pixAlphaBlendUniform(pix.pix, 0xffffff00));
    if (!blended.pix) return std::nullopt;
    std::swap(pix.pix, blended.pix);
  }
  PixOwner gray(pixConvertTo8(pix.pix, 0));
  if (!gray.pix) return std::nullopt;
  Frame frame;
  frame.bitmap.width = static_cast<int>(w);
  frame.bitmap.height = static_cast<int>(h);
  frame.bitmap.resolution = pixGetXRes(pix.pix);
  frame.bitmap.gray.resize(static_cast<std::size_t>(w * h));
  const l_uint32* data = pixGetData(gray.pix);
  const int wpl = pixGetWpl(gray.pix);
  for (int y = 0; y < h; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < w; ++x) {
      frame.bitmap.gray[static_cast<std::size_t>(y * w + x)] =
          static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
    }
  }
  return frame;
}

class TiffSource : public ImageSource {
  // Reads the page's size from its directory before Leptonica allocates it.
  bool sizeAllowed(std::int64_t index) const {
    TIFF* tif = TIFFOpen(path_.c_str(), "rm");
    if (!tif) return false;
    std::uint32_t w = 0, h = 0;
    const bool ok = TIFFSetDirectory(tif, static_cast<tdir_t>(index)) &&
                    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) &&
                    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFClose(tif);
    return ok && static_cast<std::int64_t>(w) * h <= kMaxFramePixels;
  }

 public:
  TiffSource(std::string path, std::int64_t pages) : path_(std::move(path)), pages_(pages) {}
  std::int64_t frameCount() const override { return pages_; }
  // pixReadTiff turns the page upright by its orientation tag already.
  std::optional<Frame> frame(std::int64_t index) override {
    if (!sizeAllowed(index)) return std::nullopt;
    return toFrame(pixReadTiff(path_.c_str(), static_cast<l_int32>(index)));
  }

 private:
  std::string path_;
  std::int64_t pages_;
};

class SingleSource : public ImageSource {
 public:
  explicit SingleSource(std::string path) : path_(std::move(path)) {}
  std::int64_t frameCount() const override { return 1; }
  std::optional<Frame> frame(std::int64_t index) override {
    if (index != 0) return std::nullopt;
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    if (pixReadHeader(path_.c_str(), &format, &w, &h, &bps, &spp, &cmap) != 0 ||
        static_cast<std::int64_t>(w) * h > kMaxFramePixels) {
      return std::nullopt;
    }
    return toFrame(pixRead(path_.c_str()));
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<ImageSource> openTiff(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  l_int32 pages = 0;
  const bool ok = tiffGetCount(f, &pages) == 0;
  std::fclose(f);
  if (!ok || pages <= 0) return nullptr;
  return std::make_unique<TiffSource>(path, pages);
}

std::unique_ptr<ImageSource> openLeptonica(const std::string& path) {
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormat(path.c_str(), &format) != 0) return nullptr;
  switch (format) {
    case IFF_BMP: case IFF_PNM: case IFF_WEBP: case IFF_JP2: case IFF_SPIX:
      return std::make_unique<SingleSource>(path);
    default:
      return nullptr;
  }
}

}  // namespace vantor::ocr
