#include "sources/image_source.h"

#include <leptonica/allheaders.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>

#include "sources/decoders.h"

namespace vantor::ocr {
namespace {

enum class Kind { png, jpeg, gif, tiff, other, unknown };

Kind sniff(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Kind::unknown;
  unsigned char head[8] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return Kind::png;
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Kind::jpeg;
  if (n >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0)) {
    return Kind::gif;
  }
  if (n >= 4 && (std::memcmp(head, "II*\0", 4) == 0 || std::memcmp(head, "MM\0*", 4) == 0 ||
                 std::memcmp(head, "II+\0", 4) == 0 || std::memcmp(head, "MM\0+", 4) == 0)) {
    return Kind::tiff;
  }
  if (n == 0) return Kind::unknown;
  return Kind::other;
}

}  // namespace

void silenceImageDecoders() {
  setMsgSeverity(L_SEVERITY_NONE);
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

std::unique_ptr<ImageSource> ImageSource::open(const std::string& path) {
  std::unique_ptr<ImageSource> source;
  switch (sniff(path)) {
    case Kind::png: source = openPng(path); break;
    case Kind::jpeg: source = openJpeg(path); break;
    case Kind::gif: source = openGif(path); break;
    case Kind::tiff: source = openTiff(path); break;
    case Kind::other: source = openLeptonica(path); break;
    case Kind::unknown: break;
  }
  if (source && source->frameCount() <= 0) source.reset();
  return source;
}

}  // namespace vantor::ocr
