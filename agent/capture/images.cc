#include "capture/images.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace vantor {
namespace {

constexpr int kWeightBits = 14;
constexpr uint32_t kWeightOne = 1u << kWeightBits;

// For each output index, the input indices it covers and their weights
// (fixed point, summing to exactly kWeightOne so flat areas stay flat).
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<uint32_t> weights;  // count[i] entries per output, in order
  std::vector<size_t> offset;
};

Taps areaTaps(int in, int out) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  const double ratio = static_cast<double>(in) / out;
  for (int i = 0; i < out; ++i) {
    const double lo = i * ratio, hi = std::min<double>(in, (i + 1) * ratio);
    const int k0 = std::min(in - 1, static_cast<int>(std::floor(lo)));
    const int k1 = std::max(k0 + 1, std::min(in, static_cast<int>(std::ceil(hi))));
    t.first[i] = k0;
    t.count[i] = k1 - k0;
    t.offset[i] = t.weights.size();
    int64_t sum = 0;
    for (int k = k0; k < k1; ++k) {
      const double overlap = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
      const auto w = static_cast<uint32_t>(std::lround(std::max(0.0, overlap) / ratio * kWeightOne));
      t.weights.push_back(w);
      sum += w;
    }
    // The rounding remainder (a few units either way) goes to the heaviest tap.
    auto heaviest = std::max_element(t.weights.begin() + static_cast<std::ptrdiff_t>(t.offset[i]), t.weights.end());
    *heaviest = static_cast<uint32_t>(static_cast<int64_t>(*heaviest) + (int64_t{kWeightOne} - sum));
  }
  return t;
}

bool wellFormed(const Image& image) {
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
}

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
    png_write_row(png, const_cast<png_bytep>(image.rgba.data() + stride * static_cast<size_t>(y)));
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

struct TurboHandle {
  tjhandle handle = tjInitCompress();
  ~TurboHandle() {
    if (handle) tjDestroy(handle);
  }
};

std::optional<std::vector<uint8_t>> encodeJpeg(const Image& image, double quality) {
  // One compressor per thread, kept: creating one costs more than a small thumbnail.
  thread_local TurboHandle compressor;
  if (!compressor.handle) return std::nullopt;
  if (std::isnan(quality)) quality = 0.8;
  const int q = static_cast<int>(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int format = image.order == PixelOrder::BGRX ? TJPF_BGRX : TJPF_RGBX;
  if (tjCompress2(compressor.handle, image.rgba.data(), image.width, image.width * 4, image.height, format, &buffer,
                  &size, TJSAMP_420, std::max(1, q), 0) != 0) {
    if (buffer) tjFree(buffer);
    return std::nullopt;
  }
  std::vector<uint8_t> out(buffer, buffer + size);
  tjFree(buffer);
  return out;
}

}  // namespace

PixelSize scaledSize(int width, int height, int64_t maxLongSide) {
  const int m = std::max(width, height);
  if (maxLongSide <= 0 || m <= maxLongSide) return {width, height};
  const double s = static_cast<double>(maxLongSide) / m;
  return {std::max(1, static_cast<int>(std::lround(width * s))), std::max(1, static_cast<int>(std::lround(height * s)))};
}

int pixelsFor(double points, double scale) {
  const double px = std::round(points * scale);  // halves away from zero
  if (!(px >= 1)) return 1;
  if (px >= INT_MAX) return INT_MAX;
  return static_cast<int>(px);
}

std::optional<Image> scaled(const Image& image, int64_t maxLongSide) {
  if (!wellFormed(image)) return std::nullopt;
  const PixelSize size = scaledSize(image.width, image.height, maxLongSide);
  if (size.width == image.width && size.height == image.height) return std::nullopt;
  return resized(image, size.width, size.height);
}

std::optional<Image> resized(const Image& image, int width, int height) {
  if (!wellFormed(image) || width < 1 || height < 1) return std::nullopt;
  const PixelSize size{width, height};
  // Rows first: each output row is a weighted sum of whole input rows, a
  // loop over contiguous bytes the compiler vectorises; columns are then
  // reduced on the few rows left.
  const Taps rows = areaTaps(image.height, size.height);
  const Taps cols = areaTaps(image.width, size.width);
  const size_t inStride = static_cast<size_t>(image.width) * 4;
  std::vector<uint32_t> acc(inStride);
  std::vector<uint8_t> row(inStride);
  Image out;
  out.width = size.width;
  out.height = size.height;
  out.order = image.order;
  out.rgba.resize(static_cast<size_t>(size.width) * size.height * 4);
  for (int oy = 0; oy < size.height; ++oy) {
    std::fill(acc.begin(), acc.end(), 0u);
    for (int t = 0; t < rows.count[oy]; ++t) {
      const uint32_t w = rows.weights[rows.offset[oy] + t];
      const uint8_t* src = image.rgba.data() + inStride * static_cast<size_t>(rows.first[oy] + t);
      uint32_t* a = acc.data();
      for (size_t j = 0; j < inStride; ++j) a[j] += w * src[j];
    }
    for (size_t j = 0; j < inStride; ++j) row[j] = static_cast<uint8_t>((acc[j] + kWeightOne / 2) >> kWeightBits);
    uint8_t* dst = out.rgba.data() + static_cast<size_t>(oy) * size.width * 4;
    for (int ox = 0; ox < size.width; ++ox) {
      uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
      const uint8_t* p = row.data() + static_cast<size_t>(cols.first[ox]) * 4;
      const uint32_t* w = cols.weights.data() + cols.offset[ox];
      for (int t = 0; t < cols.count[ox]; ++t, p += 4) {
        c0 += w[t] * p[0];
        c1 += w[t] * p[1];
        c2 += w[t] * p[2];
        c3 += w[t] * p[3];
      }
      dst[0] = static_cast<uint8_t>((c0 + kWeightOne / 2) >> kWeightBits);
      dst[1] = static_cast<uint8_t>((c1 + kWeightOne / 2) >> kWeightBits);
      dst[2] = static_cast<uint8_t>((c2 + kWeightOne / 2) >> kWeightBits);
      dst[3] = static_cast<uint8_t>((c3 + kWeightOne / 2) >> kWeightBits);
      dst += 4;
    }
  }
  return out;
}

std::optional<Image> cropped(const Image& image, int x, int y, int width, int height) {
  if (!wellFormed(image)) return std::nullopt;
  const int64_t x0 = std::max<int64_t>(0, x), y0 = std::max<int64_t>(0, y);
  const int64_t x1 = std::min<int64_t>(image.width, static_cast<int64_t>(x) + width);
  const int64_t y1 = std::min<int64_t>(image.height, static_cast<int64_t>(y) + height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  Image out;
  out.width = static_cast<int>(x1 - x0);
  out.height = static_cast<int>(y1 - y0);
  out.order = image.order;
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  const size_t inStride = static_cast<size_t>(image.width) * 4, outStride = static_cast<size_t>(out.width) * 4;
  for (int row = 0; row < out.height; ++row) {
    std::memcpy(out.rgba.data() + outStride * row, image.rgba.data() + inStride * (y0 + row) + x0 * 4, outStride);
  }
  return out;
}

std::optional<std::vector<uint8_t>> encode(const Image& image, const std::string& format, double quality) {
  if (!wellFormed(image)) return std::nullopt;
  return format == "png" ? encodePng(image) : encodeJpeg(image, quality);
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
