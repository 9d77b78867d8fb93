#include "capture/encode.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "capture/scale.h"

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

  // Rows [y0, y1) of the image as a JPEG of their own, valid until the next
  // call on this thread; an empty view when it failed.
  std::span<const uint8_t> write(const Image& image, int y0, int y1, int q) {
    if (!handle) return {};
    const int rows = y1 - y0;
    const unsigned long need = tjBufSize(image.width, rows, TJSAMP_420);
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
    if (tjCompress2(handle, image.pixels() + stride * static_cast<size_t>(y0), image.width, static_cast<int>(stride),
                    rows, format, &buffer, &size, TJSAMP_420, q, TJFLAG_NOREALLOC) != 0) {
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
  const std::span<const uint8_t> bytes = writer.write(image, 0, image.height, jpegQuality(quality));
  if (bytes.empty()) return std::nullopt;
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  writer.settle();
  return out;
}

// JPEG markers the join reads.
constexpr uint8_t kSof0 = 0xC0, kSos = 0xDA, kEoi = 0xD9, kRst0 = 0xD0, kDri = 0xDD;

// Where a baseline JPEG's parts lie: its frame header's offset, its scan
// header's offset and end, and the entropy-coded data up to the final EOI.
struct JpegLayout {
  size_t sof = 0, sos = 0, data = 0, end = 0;
};

std::optional<JpegLayout> layoutOf(std::span<const uint8_t> j) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8 || j[j.size() - 2] != 0xFF || j[j.size() - 1] != kEoi) {
    return std::nullopt;
  }
  JpegLayout l;
  size_t pos = 2;
  while (pos + 4 <= j.size()) {
    if (j[pos] != 0xFF) return std::nullopt;
    const uint8_t marker = j[pos + 1];
    const size_t length = (size_t{j[pos + 2]} << 8) | j[pos + 3];
    if (length < 2 || pos + 2 + length > j.size() - 2) return std::nullopt;
    if (marker == kSof0) {
      if (length < 8) return std::nullopt;
      l.sof = pos;
    }
    if (marker == kDri) return std::nullopt;  // ours has none; anything else is not ours to join
    if (marker == kSos) {
      if (!l.sof) return std::nullopt;
      l.sos = pos;
      l.data = pos + 2 + length;
      l.end = j.size() - 2;
      return l;
    }
    pos += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode(const Image& image, const std::string& format, double quality) {
  if (!wellFormed(image)) return std::nullopt;
  if (format == "png") return encodePng(image);
  return encodeJpeg(image, quality);
}

std::optional<std::vector<uint8_t>> joinJpegHalves(std::span<const uint8_t> top, std::span<const uint8_t> bottom,
                                                   int topRows, int height) {
  const auto t = layoutOf(top), b = layoutOf(bottom);
  if (!t || !b || topRows % 16 || topRows <= 0 || height <= topRows || height > 65535) return std::nullopt;
  // The frame header: length, precision, height, width.
  auto field = [](std::span<const uint8_t> j, size_t at) { return (int{j[at]} << 8) | j[at + 1]; };
  const int width = field(top, t->sof + 7);
  if (field(top, t->sof + 5) != topRows || field(bottom, b->sof + 5) != height - topRows || width <= 0) {
    return std::nullopt;
  }
  // One restart interval is the top half: the bottom half must fit one too.
  const long blocksAcross = (width + 15) / 16;
  const long interval = blocksAcross * (topRows / 16);
  if (interval > 65535 || blocksAcross * ((height - topRows + 15) / 16) > interval) return std::nullopt;
  // Both halves must carry the same tables and frame, but for its height.
  std::vector<uint8_t> topHeader(top.begin(), top.begin() + static_cast<ptrdiff_t>(t->data));
  std::vector<uint8_t> bottomHeader(bottom.begin(), bottom.begin() + static_cast<ptrdiff_t>(b->data));
  if (topHeader.size() != bottomHeader.size() || t->sof != b->sof) return std::nullopt;
  for (auto* h : {&topHeader, &bottomHeader}) {
    (*h)[t->sof + 5] = static_cast<uint8_t>(height >> 8);
    (*h)[t->sof + 6] = static_cast<uint8_t>(height & 0xFF);
  }
  if (topHeader != bottomHeader) return std::nullopt;
  const uint8_t dri[] = {0xFF, kDri, 0x00, 0x04, static_cast<uint8_t>(interval >> 8), static_cast<uint8_t>(interval & 0xFF)};
  std::vector<uint8_t> out;
  out.reserve(t->end + (b->end - b->data) + sizeof dri + 4);
  out.insert(out.end(), topHeader.begin(), topHeader.begin() + static_cast<ptrdiff_t>(t->sos));
  out.insert(out.end(), std::begin(dri), std::end(dri));
  out.insert(out.end(), topHeader.begin() + static_cast<ptrdiff_t>(t->sos), topHeader.end());
  // Each half's data ends padded to a whole byte with one bits, as a restart
  // marker needs, and a restart resets the DC predictions just as a fresh
  // encoder starts them.
  out.insert(out.end(), top.begin() + static_cast<ptrdiff_t>(t->data), top.begin() + static_cast<ptrdiff_t>(t->end));
  out.push_back(0xFF);
  out.push_back(kRst0);
  out.insert(out.end(), bottom.begin() + static_cast<ptrdiff_t>(b->data), bottom.begin() + static_cast<ptrdiff_t>(b->end));
  out.push_back(0xFF);
  out.push_back(kEoi);
  return out;
}

std::optional<std::vector<uint8_t>> encodeJpegInHalves(const Image& image, double quality) {
  if (!wellFormed(image) || image.height < 32) return std::nullopt;
  // The top half a whole number of 16-row blocks (4:2:0), at least as many
  // as the bottom half holds.
  const int topRows = (image.height + 31) / 32 * 16;
  const int q = jpegQuality(quality);
  JpegWriter writer;
  const std::span<const uint8_t> top = writer.write(image, 0, topRows, q);
  if (top.empty()) return std::nullopt;
  const std::vector<uint8_t> topBytes(top.begin(), top.end());
  const std::span<const uint8_t> bottom = writer.write(image, topRows, image.height, q);
  if (bottom.empty()) return std::nullopt;
  return joinJpegHalves(topBytes, bottom, topRows, image.height);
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
