#include "image/scale.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__)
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

// The portable path's weights: 14 bits keep every result within a unit or
// two of the exact mean at any ratio, and sums of 255 << 14 fit 32 bits.
constexpr int kBits = 14;
constexpr uint32_t kHalf = 1u << (kBits - 1);

// One output row from one row of input pixels; N taps per output, or
// cols.width when N is 0.
template <int N>
void reduceColumns(const uint8_t* row, const Taps& cols, int width, uint8_t* dst) {
  const int taps = N ? N : cols.width;
  for (int ox = 0; ox < width; ++ox, dst += 4) {
    const uint8_t* p = row + static_cast<size_t>(cols.first[ox]) * 4;
    const uint32_t* w = &cols.weights[static_cast<size_t>(ox) * taps];
    uint32_t c[4] = {kHalf, kHalf, kHalf, kHalf};
    for (int t = 0; t < taps; ++t) {
      for (int k = 0; k < 4; ++k) c[k] += w[t] * p[4 * t + k];
    }
    for (int k = 0; k < 4; ++k) dst[k] = static_cast<uint8_t>(c[k] >> kBits);
  }
}

// Rows first: each output row is a weighted sum of whole input rows, a loop
// over contiguous bytes the compiler vectorises; columns are then reduced on
// the few rows left.
void resamplePortable(const Image& in, int outWidth, int outHeight, uint8_t* outPixels) {
  const Taps rows = areaTaps(in.height, outHeight, kBits);
  const Taps cols = areaTaps(in.width, outWidth, kBits);
  const size_t inStride = static_cast<size_t>(in.width) * 4;
  std::vector<uint32_t> acc(inStride);
  // Taps of weight 0 past an output's count may read beyond the last pixel.
  std::vector<uint8_t> row(inStride + 4 * static_cast<size_t>(cols.width));
  for (int oy = 0; oy < outHeight; ++oy) {
    std::fill(acc.begin(), acc.end(), 0u);
    for (int t = 0; t < rows.count[oy]; ++t) {
      const uint32_t w = rows.weights[static_cast<size_t>(oy) * rows.width + t];
      const uint8_t* src = in.pixels() + inStride * static_cast<size_t>(rows.first[oy] + t);
      uint32_t* a = acc.data();
      for (size_t j = 0; j < inStride; ++j) a[j] += w * src[j];
    }
    for (size_t j = 0; j < inStride; ++j) row[j] = static_cast<uint8_t>((acc[j] + kHalf) >> kBits);
    uint8_t* dst = outPixels + static_cast<size_t>(oy) * outWidth * 4;
    // A tap count known at compile time lets the compiler unroll the taps and
    // keep the four channels in one register.
    switch (cols.width) {
      case 2: reduceColumns<2>(row.data(), cols, outWidth, dst); break;
      case 3: reduceColumns<3>(row.data(), cols, outWidth, dst); break;
      case 4: reduceColumns<4>(row.data(), cols, outWidth, dst); break;
      default: reduceColumns<0>(row.data(), cols, outWidth, dst); break;
    }
  }
}

#if defined(__x86_64__)
// Where each output pixel covers at most three input pixels either way (down
// to half size, the usual screenshot): 8-bit weights, so a weighted sum of
// bytes fits a 16-bit lane and twice as many fit a register. AVX2, on every
// x86-64 processor since 2013; one pass per output row: three input rows
// weighted into one, then two output pixels per step.
#define VANTOR_AVX2 __attribute__((target("avx2")))

// A weight of 0 drops a row. The narrowing casts are exact (255 * 256 fits)
// and let the compiler use 16-bit lanes.
VANTOR_AVX2 void combineRows(const uint8_t* __restrict a, const uint8_t* __restrict b, const uint8_t* __restrict c,
                             uint16_t wa, uint16_t wb, uint16_t wc, size_t n, uint8_t* __restrict out) {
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

// Output pixels ox and ox + 1, one in each half of a register: each is two
// multiplies of four input pixels' channels by their weights. Reads 16
// bytes from each output's first input pixel; `first`, `low` and `high`
// hold an entry past the last output.
VANTOR_AVX2 void reduceColumnPairs(const uint8_t* row, const int* first, const Lanes* low, const Lanes* high, int width,
                               uint8_t* dst) {
  const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi16(128);
  const __m256i pick = _mm256_setr_epi32(0, 4, 1, 1, 1, 1, 1, 1);
  for (int ox = 0; ox < width; ox += 2) {
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<size_t>(first[ox]) * 4));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<size_t>(first[ox + 1]) * 4));
    const __m256i p = _mm256_inserti128_si256(_mm256_castsi128_si256(p0), p1, 1);
    const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low[ox].v));
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high[ox].v));
    __m256i m = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(p, zero), l),
                                 _mm256_mullo_epi16(_mm256_unpackhi_epi8(p, zero), h));
    m = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(m, _mm256_srli_si256(m, 8)), half), 8);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(m, m), pick);
    const int64_t two = _mm_cvtsi128_si64(_mm256_castsi256_si128(packed));
    std::memcpy(dst + 4 * ox, &two, ox + 1 < width ? 8 : 4);
  }
}

void resampleVector(const Image& in, int outWidth, int outHeight, uint8_t* outPixels) {
  const Taps rows = areaTaps(in.height, outHeight, 8);
  const Taps cols = areaTaps(in.width, outWidth, 8);
  // One entry more than outputs, for the second pixel of an odd last step.
  std::vector<Lanes> low(outWidth + 1), high(outWidth + 1);
  std::vector<int> first(cols.first);
  first.push_back(0);
  for (int ox = 0; ox < outWidth; ++ox) {
    int16_t w[3] = {0, 0, 0};  // an output of two taps has a third of weight 0
    for (int t = 0; t < std::min(cols.width, 3); ++t) {
      w[t] = static_cast<int16_t>(cols.weights[static_cast<size_t>(ox) * cols.width + t]);
    }
    low[ox] = Lanes{{w[0], w[0], w[0], w[0], w[1], w[1], w[1], w[1]}};
    high[ox] = Lanes{{w[2], w[2], w[2], w[2], 0, 0, 0, 0}};
  }
  const size_t inStride = static_cast<size_t>(in.width) * 4;
  // The 16 bytes read from an output's first input pixel may reach past the
  // last one (with weight 0).
  std::vector<uint8_t> row(inStride + 16);
  for (int oy = 0; oy < outHeight; ++oy) {
    const size_t r = static_cast<size_t>(oy) * rows.width;
    const int n = rows.count[oy];
    const uint8_t* a = in.pixels() + inStride * static_cast<size_t>(rows.first[oy]);
    combineRows(a, n > 1 ? a + inStride : a, n > 2 ? a + 2 * inStride : a, static_cast<uint16_t>(rows.weights[r]),
                static_cast<uint16_t>(n > 1 ? rows.weights[r + 1] : 0),
                static_cast<uint16_t>(n > 2 ? rows.weights[r + 2] : 0), inStride, row.data());
    reduceColumnPairs(row.data(), first.data(), low.data(), high.data(), outWidth,
                      outPixels + static_cast<size_t>(oy) * outWidth * 4);
  }
}
#endif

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

}  // namespace

bool wellFormed(const Image& image) {
  return image.width > 0 && image.height > 0 &&
         (image.lent ? image.rgba.empty()
                     : image.rgba.size() == static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
}

bool areaAverage(const Image& image, int width, int height, AreaPath path, uint8_t* out) {
  if (!wellFormed(image) || width < 1 || height < 1) return false;
  if (path == AreaPath::portable) {
    resamplePortable(image, width, height, out);
    return true;
  }
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  // Up to halving, each output pixel covers at most three input ones.
  if (avx2 && image.width <= 2 * static_cast<int64_t>(width) && image.height <= 2 * static_cast<int64_t>(height)) {
    resampleVector(image, width, height, out);
    return true;
  }
#endif
  return false;
}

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
  if (!areaAverage(image, width, height, AreaPath::vector, pixels)) {
    areaAverage(image, width, height, AreaPath::portable, pixels);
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

}  // namespace vantor
