#include "capture/images.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

namespace vantor {
namespace {

// For each output index, the input indices it covers and their weights in
// fixed point, summing to exactly 1 << bits so flat areas stay flat.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<uint32_t> weights;  // `width` entries per output, zero past its count
  int width = 0;                  // the most taps any output has
};

Taps areaTaps(int in, int out, int bits) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  const double ratio = static_cast<double>(in) / out;
  t.width = static_cast<int>(std::ceil(ratio)) + 1;
  t.weights.assign(static_cast<size_t>(out) * t.width, 0);
  const uint32_t one = 1u << bits;
  for (int i = 0; i < out; ++i) {
    const double lo = i * ratio, hi = std::min<double>(in, (i + 1) * ratio);
    const int k0 = std::min(in - 1, static_cast<int>(std::floor(lo)));
    const int k1 = std::clamp(static_cast<int>(std::ceil(hi)), k0 + 1, std::min(in, k0 + t.width));
    t.first[i] = k0;
    t.count[i] = k1 - k0;
    uint32_t* w = &t.weights[static_cast<size_t>(i) * t.width];
    int64_t sum = 0;
    for (int k = k0; k < k1; ++k) {
      const double overlap = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
      w[k - k0] = static_cast<uint32_t>(std::lround(std::max(0.0, overlap) / ratio * one));
      sum += w[k - k0];
    }
    // The rounding remainder (a unit or two either way) goes to the heaviest tap.
    uint32_t* heaviest = std::max_element(w, w + t.count[i]);
    *heaviest = static_cast<uint32_t>(static_cast<int64_t>(*heaviest) + one - sum);
  }
  return t;
}

// One output row from one row of input pixels; N taps per output, or
// cols.width when N is 0.
template <class Acc, int Bits, int N>
void reduceColumns(const uint8_t* row, const Taps& cols, int width, uint8_t* dst) {
  constexpr Acc half = Acc{1} << (Bits - 1);
  const int taps = N ? N : cols.width;
  for (int ox = 0; ox < width; ++ox, dst += 4) {
    const uint8_t* p = row + static_cast<size_t>(cols.first[ox]) * 4;
    const uint32_t* w = &cols.weights[static_cast<size_t>(ox) * taps];
    Acc c[4] = {half, half, half, half};
    for (int t = 0; t < taps; ++t) {
      const Acc wt = static_cast<Acc>(w[t]);
      for (int k = 0; k < 4; ++k) c[k] = static_cast<Acc>(c[k] + wt * p[4 * t + k]);
    }
    for (int k = 0; k < 4; ++k) dst[k] = static_cast<uint8_t>(c[k] >> Bits);
  }
}

#if defined(__x86_64__)
// Built for AVX2 and for plain x86-64, picked when the program loads.
#define VANTOR_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VANTOR_SIMD_CLONES
#endif

// Rows first: each output row is a weighted sum of whole input rows, a loop
// over contiguous bytes the compiler vectorises; columns are then reduced on
// the few rows left. Acc must hold 255 << Bits.
template <class Acc, int Bits>
void resample(const Image& in, int outWidth, int outHeight, uint8_t* outPixels) {
  const Taps rows = areaTaps(in.height, outHeight, Bits);
  const Taps cols = areaTaps(in.width, outWidth, Bits);
  const size_t inStride = static_cast<size_t>(in.width) * 4;
  std::vector<Acc> acc(inStride);
  // Taps of weight 0 past an output's count may read beyond the last pixel.
  std::vector<uint8_t> row(inStride + 4 * static_cast<size_t>(cols.width));
  constexpr Acc half = Acc{1} << (Bits - 1);
  for (int oy = 0; oy < outHeight; ++oy) {
    std::fill(acc.begin(), acc.end(), Acc{0});
    for (int t = 0; t < rows.count[oy]; ++t) {
      const Acc w = static_cast<Acc>(rows.weights[static_cast<size_t>(oy) * rows.width + t]);
      const uint8_t* src = in.pixels() + inStride * static_cast<size_t>(rows.first[oy] + t);
      Acc* a = acc.data();
      for (size_t j = 0; j < inStride; ++j) a[j] = static_cast<Acc>(a[j] + w * src[j]);
    }
    for (size_t j = 0; j < inStride; ++j) row[j] = static_cast<uint8_t>((acc[j] + half) >> Bits);
    uint8_t* dst = outPixels + static_cast<size_t>(oy) * outWidth * 4;
    // A tap count known at compile time lets the compiler unroll the taps and
    // keep the four channels in one register.
    switch (cols.width) {
      case 2: reduceColumns<Acc, Bits, 2>(row.data(), cols, outWidth, dst); break;
      case 3: reduceColumns<Acc, Bits, 3>(row.data(), cols, outWidth, dst); break;
      case 4: reduceColumns<Acc, Bits, 4>(row.data(), cols, outWidth, dst); break;
      default: reduceColumns<Acc, Bits, 0>(row.data(), cols, outWidth, dst); break;
    }
  }
}

// The fast path, where each output pixel covers at most three input pixels
// either way (down to half size, the usual screenshot): 8-bit weights, so a
// weighted sum of bytes fits a 16-bit lane and twice as many fit a register.

// Three input rows, weighted, into one; a weight of 0 drops a row. The
// narrowing casts are exact (255 * 256 fits) and let the compiler use
// 16-bit lanes.
VANTOR_SIMD_CLONES
void combineRows(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c, uint16_t wa,
                 uint16_t wb, uint16_t wc, size_t n, uint8_t* __restrict out) {
  for (size_t j = 0; j < n; ++j) {
    const auto sum = static_cast<uint16_t>(static_cast<uint16_t>(wa * a[j]) + static_cast<uint16_t>(wb * b[j]) +
                                           static_cast<uint16_t>(wc * c[j]) + 128);
    out[j] = static_cast<uint8_t>(sum >> 8);
  }
}

// Each output pixel's three weights, repeated over its four channels: the
// first two input pixels' in `low`, the third's in `high`.
struct alignas(16) Lanes {
  int16_t v[8];
};
struct ColumnWeights {
  std::vector<Lanes> low, high;
};

ColumnWeights columnWeights(const Taps& cols, int width) {
  ColumnWeights cw;
  cw.low.resize(width);
  cw.high.resize(width);
  for (int ox = 0; ox < width; ++ox) {
    const uint32_t* w = &cols.weights[static_cast<size_t>(ox) * cols.width];
    auto tap = [&](int t) { return static_cast<short>(t < cols.width ? w[t] : 0); };
    cw.low[ox] = Lanes{{tap(0), tap(0), tap(0), tap(0), tap(1), tap(1), tap(1), tap(1)}};
    cw.high[ox] = Lanes{{tap(2), tap(2), tap(2), tap(2), 0, 0, 0, 0}};
  }
  return cw;
}

#if defined(__SSE2__)
// One output pixel is two multiplies of four input pixels' channels by their
// weights. Reads 16 bytes from each output's first input pixel.
inline void columnPixel(const uint8_t* px, const Lanes& low, const Lanes& high, uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
  const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  __m128i m = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), _mm_load_si128(reinterpret_cast<const __m128i*>(low.v))),
                            _mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), _mm_load_si128(reinterpret_cast<const __m128i*>(high.v))));
  m = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(m, _mm_srli_si128(m, 8)), half), 8);
  const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(m, m));
  std::memcpy(dst, &packed, 4);
}

void reduceColumnsSse2(const uint8_t* row, const int* first, const ColumnWeights& cw, int width, uint8_t* dst) {
  for (int ox = 0; ox < width; ++ox) columnPixel(row + static_cast<size_t>(first[ox]) * 4, cw.low[ox], cw.high[ox], dst + 4 * ox);
}

#if defined(__x86_64__)
// The same two pixels at a time, one in each half of a 256-bit register.
__attribute__((target("avx2"))) void reduceColumnsAvx2(const uint8_t* row, const int* first, const ColumnWeights& cw,
                                                       int width, uint8_t* dst) {
  const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi16(128);
  const __m256i pick = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  int ox = 0;
  for (; ox + 2 <= width; ox += 2) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<size_t>(first[ox]) * 4));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<size_t>(first[ox + 1]) * 4));
    const __m256i p = _mm256_inserti128_si256(_mm256_castsi128_si256(p0), p1, 1);
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cw.low[ox].v));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cw.high[ox].v));
    __m256i m = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(p, zero), low),
                                 _mm256_mullo_epi16(_mm256_unpackhi_epi8(p, zero), high));
    m = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(m, _mm256_srli_si256(m, 8)), half), 8);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(m, m), pick);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 4 * ox), _mm256_castsi256_si128(packed));
  }
  for (; ox < width; ++ox) columnPixel(row + static_cast<size_t>(first[ox]) * 4, cw.low[ox], cw.high[ox], dst + 4 * ox);
}
#endif
#endif

void reduceColumnsFast(const uint8_t* row, const Taps& cols, const ColumnWeights& cw, int width, uint8_t* dst) {
#if defined(__SSE2__)
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return reduceColumnsAvx2(row, cols.first.data(), cw, width, dst);
#endif
  reduceColumnsSse2(row, cols.first.data(), cw, width, dst);
#else
  (void)cw;
  reduceColumns<uint16_t, 8, 3>(row, cols, width, dst);
#endif
}

// A second core for work that splits in two: one kept thread, since
// starting a thread per image cost as much as the half it would take over.
class SecondThread {
 public:
  // Runs `other` on the kept thread and `mine` on this one and returns once
  // both are done. Both run here, one after the other, when the kept thread
  // is busy with another caller's half or cannot be had, and `other` is
  // taken back when that thread has not started it by the time `mine` is
  // done (on a loaded machine it may wait long for a core).
  void together(const std::function<void()>& other, const std::function<void()>& mine) {
    bool handed = false;
    static const bool cores = std::thread::hardware_concurrency() > 1;
    if (cores) {
      std::lock_guard<std::mutex> hold(lock_);
      if (!busy_ && start()) {
        job_ = &other;
        busy_ = true;
        handed = true;
        wake_.notify_all();
      }
    }
    if (!handed) {
      other();
      mine();
      return;
    }
    // True when `other` was taken back; otherwise it has run.
    auto settle = [&] {
      std::unique_lock<std::mutex> hold(lock_);
      if (job_ == &other) {
        job_ = nullptr;
        busy_ = false;
        return true;
      }
      wake_.wait(hold, [&] { return !busy_; });
      return false;
    };
    try {
      mine();
    } catch (...) {
      settle();  // `other` reads the caller's data: not left running
      throw;
    }
    if (settle()) other();
  }

 private:
  bool start() {
    if (started_) return true;
    try {
      std::thread([this] { serve(); }).detach();  // kept for the life of the process
    } catch (const std::system_error&) {
      return false;
    }
    return started_ = true;
  }

  void serve() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return job_ != nullptr; });
      const std::function<void()>* job = job_;
      job_ = nullptr;  // started: no longer to be taken back
      hold.unlock();
      try {
        (*job)();
      } catch (...) {
        // The halves report failure through what they write.
      }
      hold.lock();
      busy_ = false;
      wake_.notify_all();
    }
  }

  std::mutex lock_;  // guards job_ (handed, not yet started), busy_ and started_
  std::condition_variable wake_;
  const std::function<void()>* job_ = nullptr;
  bool busy_ = false;
  bool started_ = false;
};

SecondThread& secondThread() {
  static SecondThread* t = new SecondThread;  // never destroyed: its thread lives as long as the process
  return *t;
}

// Input pixels from which the fast path splits its rows between two threads.
constexpr size_t kSplitPixels = 1 << 20;

void resampleFast(const Image& in, int outWidth, int outHeight, uint8_t* outPixels) {
  const Taps rows = areaTaps(in.height, outHeight, 8);
  Taps cols = areaTaps(in.width, outWidth, 8);
  const size_t inStride = static_cast<size_t>(in.width) * 4;
  // Three taps per output; those past its count weigh 0 and may read beyond
  // the last pixel, hence the slack.
  if (cols.width < 3) {
    Taps wide = cols;
    wide.width = 3;
    wide.weights.assign(static_cast<size_t>(outWidth) * 3, 0);
    for (int ox = 0; ox < outWidth; ++ox)
      for (int t = 0; t < cols.width; ++t) wide.weights[ox * 3 + t] = cols.weights[static_cast<size_t>(ox) * cols.width + t];
    cols = std::move(wide);
  }
  const ColumnWeights cw = columnWeights(cols, outWidth);
  auto band = [&](int y0, int y1, uint8_t* row) {
    for (int oy = y0; oy < y1; ++oy) {
      const size_t r = static_cast<size_t>(oy) * rows.width;
      const int n = rows.count[oy];
      const uint8_t* a = in.pixels() + inStride * static_cast<size_t>(rows.first[oy]);
      combineRows(a, n > 1 ? a + inStride : a, n > 2 ? a + 2 * inStride : a, static_cast<uint16_t>(rows.weights[r]),
                  static_cast<uint16_t>(n > 1 ? rows.weights[r + 1] : 0),
                  static_cast<uint16_t>(n > 2 ? rows.weights[r + 2] : 0), inStride, row);
      reduceColumnsFast(row, cols, cw, outWidth, outPixels + static_cast<size_t>(oy) * outWidth * 4);
    }
  };
  const size_t rowBytes = inStride + 16 + 4 * 3;
  // A screen's worth of input is mostly waiting on memory; a second core
  // reading the lower half nearly halves the time. Small images are not
  // worth the hand-off.
  if (static_cast<size_t>(in.width) * in.height < kSplitPixels) {
    std::vector<uint8_t> buffer(rowBytes);
    band(0, outHeight, buffer.data());
    return;
  }
  std::vector<uint8_t> buffers(2 * rowBytes);
  const int middle = outHeight / 2;
  secondThread().together([&] { band(middle, outHeight, buffers.data() + rowBytes); },
                          [&] { band(0, middle, buffers.data()); });
}

// The pixels of the last scaled image, kept for the next one once it is
// released: a fresh buffer of megabytes costs more in zeroing and page faults
// than the scale itself. One buffer of at most kKeptBytes is kept.
class Recycler {
 public:
  std::unique_ptr<uint8_t[]> take(size_t bytes) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Reused when it fits without wasting more than half of it.
      if (kept_ && keptSize_ >= bytes && keptSize_ / 2 <= bytes) return std::move(kept_);
    }
    return std::make_unique_for_overwrite<uint8_t[]>(bytes);
  }
  void give(uint8_t* p, size_t bytes) {
    std::unique_ptr<uint8_t[]> owned(p);
    if (bytes > kKeptBytes) return;
    std::lock_guard<std::mutex> hold(lock_);
    std::swap(kept_, owned);
    keptSize_ = bytes;
  }

 private:
  static constexpr size_t kKeptBytes = size_t{64} << 20;
  std::mutex lock_;  // guards kept_ and keptSize_
  std::unique_ptr<uint8_t[]> kept_;
  size_t keptSize_ = 0;
};

Recycler& recycler() {
  static Recycler* r = new Recycler;  // never destroyed: images may outlive static destruction
  return *r;
}

// Writable pixels for `out`, lent to it from the recycler; they go back when
// the last copy of the image is gone.
uint8_t* recycledPixels(Image& out, size_t bytes) {
  std::unique_ptr<uint8_t[]> buffer = recycler().take(bytes);
  uint8_t* p = buffer.get();
  size_t capacity = bytes;
  // The deleter runs also when the shared pointer cannot be made.
  out.lent = std::shared_ptr<const uint8_t>(buffer.release(), [capacity](const uint8_t* q) {
    recycler().give(const_cast<uint8_t*>(q), capacity);
  });
  return p;
}

bool wellFormed(const Image& image) {
  return image.width > 0 && image.height > 0 &&
         (image.lent ? image.rgba.empty()
                     : image.rgba.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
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

// Two per thread: the halves of one image, when both run on one thread,
// must not share a buffer.
JpegWriter& jpegWriter(int half = 0) {
  thread_local JpegWriter writers[2];
  return writers[half];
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
  std::span<const uint8_t> top, bottom;
  JpegWriter *topWriter = &jpegWriter(0), *bottomWriter = nullptr;
  secondThread().together(
      [&] {
        bottomWriter = &jpegWriter(1);
        bottom = bottomWriter->write(image, topRows, image.height, q);
      },
      [&] { top = topWriter->write(image, 0, topRows, q); });
  std::optional<std::vector<uint8_t>> out;
  if (!top.empty() && !bottom.empty()) out = joinJpegHalves(top, bottom, topRows, image.height);
  // The other thread's writer is idle until it is handed the next image.
  topWriter->settle();
  if (bottomWriter) bottomWriter->settle();
  return out;
}

namespace {

// Pixels from which a JPEG is encoded in two halves on two threads: below
// this the hand-off costs more than it saves.
constexpr size_t kSplitEncodePixels = 256 * 1024;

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
  Image out{width, height, {}, image.order};
  uint8_t* pixels = recycledPixels(out, static_cast<size_t>(width) * height * 4);
  // Up to halving, each output pixel covers at most three input ones and
  // 8-bit weights are exact enough: sums then fit the 16-bit lanes plain
  // SSE2 multiplies in, several times faster than 32-bit ones. Smaller
  // results need finer weights.
  if (image.width <= 2 * width && image.height <= 2 * height) {
    resampleFast(image, width, height, pixels);
  } else {
    resample<uint32_t, 14>(image, width, height, pixels);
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
    std::memcpy(out.rgba.data() + outStride * row, image.pixels() + inStride * (y0 + row) + x0 * 4, outStride);
  }
  return out;
}

std::optional<std::vector<uint8_t>> encode(const Image& image, const std::string& format, double quality) {
  if (!wellFormed(image)) return std::nullopt;
  if (format == "png") return encodePng(image);
  if (static_cast<size_t>(image.width) * image.height >= kSplitEncodePixels) {
    if (auto joined = encodeJpegInHalves(image, quality)) return joined;
  }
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
