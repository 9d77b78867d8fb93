#include "image/encode.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <span>

#include "image/scale.h"

namespace vantor {
namespace {

// libpng reports errors by longjmp: nothing in this frame has a destructor.
void writePngRows(png_structp png, png_infop info, const Image& image) {
  if (setjmp(png_jmpbuf(png))) return;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  // Screens compress well even at the fastest level; higher levels cost
  // several times the time for a few per cent.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop the fourth byte of each pixel
  if (image.order == PixelOrder::BGRX) png_set_bgr(png);
  const size_t stride = static_cast<size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels() + stride * static_cast<size_t>(y)));
  }
  png_write_end(png, nullptr);
  *static_cast<bool*>(png_get_error_ptr(png)) = true;
}

struct PngSink {
  std::vector<uint8_t>* out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}
void pngFlush(png_structp) {}
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

std::optional<std::vector<uint8_t>> encodePng(const Image& image) {
  std::vector<uint8_t> out;
  bool done = false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &done, pngError, pngWarning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  PngSink sink{&out};
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  writePngRows(png, info, image);
  png_destroy_write_struct(&png, &info);
  if (!done) return std::nullopt;
  return out;
}

// A compressor and an output buffer of the worst-case size, kept per
// thread: a fresh buffer of megabytes per image costs page faults on every
// byte written.
struct JpegWriter {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  ~JpegWriter() {
    if (buffer) tjFree(buffer);
    if (handle) tjDestroy(handle);
  }

  // The image as a JPEG, valid until the next call on this thread; an empty
  // view when it failed.
  std::span<const uint8_t> write(const Image& image, int q) {
    if (!handle) return {};
    const unsigned long need = tjBufSize(image.width, image.height, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1)) return {};
    if (capacity < need) {
      if (buffer) tjFree(buffer);
      capacity = 0;
      buffer = tjAlloc(static_cast<int>(std::min<unsigned long>(need, INT_MAX)));
      if (!buffer || need > INT_MAX) return {};
      capacity = need;
    }
    unsigned long size = capacity;
    const int format = image.order == PixelOrder::BGRX ? TJPF_BGRX : TJPF_RGBX;
    const size_t stride = static_cast<size_t>(image.width) * 4;
    if (tjCompress2(handle, image.pixels(), image.width, static_cast<int>(stride), image.height, format, &buffer,
                    &size, TJSAMP_420, q, TJFLAG_NOREALLOC) != 0) {
      return {};
    }
    return {buffer, size};
  }

  // Once the bytes are copied: the megabytes of a rare huge image are not kept.
  void settle() {
    if (capacity <= kKeptBytes) return;
    tjFree(buffer);
    buffer = nullptr;
    capacity = 0;
  }

  static constexpr unsigned long kKeptBytes = 16ul << 20;
};

JpegWriter& jpegWriter() {
  thread_local JpegWriter writer;
  return writer;
}

int jpegQuality(double quality) {
  if (std::isnan(quality)) quality = 0.8;
  return std::max(1, static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100)));
}

std::optional<std::vector<uint8_t>> encodeJpeg(const Image& image, double quality) {
  JpegWriter& writer = jpegWriter();
  const std::span<const uint8_t> bytes = writer.write(image, jpegQuality(quality));
  if (bytes.empty()) return std::nullopt;
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  writer.settle();
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode(const Image& image, const std::string& format, double quality) {
  if (!wellFormed(image)) return std::nullopt;
  if (format == "png") return encodePng(image);
  return encodeJpeg(image, quality);
}

std::string base64(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < size) {
    const bool two = i + 1 < size;
    const uint32_t v = (uint32_t{data[i]} << 16) | (two ? uint32_t{data[i + 1]} << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = two ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

}  // namespace vantor
