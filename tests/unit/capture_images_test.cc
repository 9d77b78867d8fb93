// Scaling sizes and the area-averaging downscale, cropping, encoding and
// Base64 of captured images.

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>

#include "image/images.h"
#include "support/decode.h"

namespace vantor {
namespace {

Image filled(int w, int h, PixelOrder order, auto pixel) {
  Image image;
  image.width = w;
  image.height = h;
  image.order = order;
  image.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto p = pixel(x, y);
      std::copy(p.begin(), p.end(), image.rgba.begin() + (static_cast<ptrdiff_t>(y) * w + x) * 4);
    }
  return image;
}

// The vector path needs AVX2.
#if defined(__x86_64__)
const bool kVectorPath = __builtin_cpu_supports("avx2");
#else
constexpr bool kVectorPath = false;
#endif

// The pixels wherever the image holds them.
std::vector<uint8_t> bytesOf(const Image& image) {
  return {image.pixels(), image.pixels() + static_cast<size_t>(image.width) * image.height * 4};
}

TEST(ScaledSize, LongerSideBecomesTheLimit) {
  struct Case {
    int w, h;
    int64_t limit;
    PixelSize expected;
  };
  const Case cases[] = {
      {10, 3000, 100, {1, 100}},      // 0.33 rounds to 0, raised to 1
      {1000, 1000, 999, {999, 999}},  //
      {2880, 1800, 1456, {1456, 910}},
      {2880, 1800, 3000, {2880, 1800}},
      {2880, 1800, 0, {2880, 1800}},
      {2880, 1800, -1, {2880, 1800}},
      {300, 201, 200, {200, 134}},  // 133.9999... and 134.0 both give 134
      {3, 1, 2, {2, 1}},            // 0.6666 rounds up to 1
      {5, 2, 4, {4, 2}},            // 1.6 rounds to 2
      {4, 1, 2, {2, 1}},            // 0.5 rounds away from zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " to " << c.limit);
    EXPECT_EQ(scaledSize(c.w, c.h, c.limit), c.expected);
    const auto out = scaled(filled(c.w, c.h, PixelOrder::RGBA, [](int, int) { return std::array<uint8_t, 4>{1, 2, 3, 4}; }), c.limit);
    if (c.expected == PixelSize{c.w, c.h}) {
      EXPECT_FALSE(out) << "an image that fits is used as it is";
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->width, c.expected.width);
      EXPECT_EQ(out->height, c.expected.height);
    }
  }
}

TEST(Scaled, EachPixelIsTheMeanOfTheAreaItCovers) {
  // 4 x 2 to 2 x 1: each output pixel averages a 2 x 2 block.
  const Image in = filled(4, 2, PixelOrder::BGRX, [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x < 2 ? (y ? 100 : 0) : 255), 10, 20, 30};
  });
  const auto out = scaled(in, 2);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->order, PixelOrder::BGRX);
  EXPECT_EQ(bytesOf(*out), (std::vector<uint8_t>{50, 10, 20, 30, 255, 10, 20, 30}));

  // A thin line survives as grey (nearest-neighbour would drop or keep it whole),
  // and flat areas stay exactly flat at an odd ratio.
  const Image lines = filled(300, 300, PixelOrder::RGBA, [](int x, int) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x % 3 == 0 ? 0 : 255), 200, 200, 255};
  });
  const auto small = scaled(lines, 100);
  ASSERT_TRUE(small);
  const std::vector<uint8_t> smallBytes = bytesOf(*small);
  for (size_t i = 0; i < smallBytes.size(); i += 4) {
    EXPECT_NEAR(smallBytes[i], 170, 2);
    EXPECT_EQ(smallBytes[i + 1], 200);
  }
  const auto odd = resized(lines, 77, 41);
  ASSERT_TRUE(odd);
  const std::vector<uint8_t> oddBytes = bytesOf(*odd);
  for (size_t i = 1; i < oddBytes.size(); i += 4) ASSERT_EQ(oddBytes[i], 200);
}

TEST(Scaled, AnImageKeepsItsPixelsWhileLaterOnesAreScaled) {
  // Scaled pixels live in a recycled buffer: it may serve a later image only
  // once every copy of the earlier one is gone.
  auto flat = [](uint8_t v) {
    return filled(64, 48, PixelOrder::BGRX, [v](int, int) { return std::array<uint8_t, 4>{v, v, v, v}; });
  };
  std::optional<Image> first = scaled(flat(10), 40);
  ASSERT_TRUE(first);
  const Image copy = *first;
  first.reset();
  const auto second = scaled(flat(200), 40);
  ASSERT_TRUE(second);
  EXPECT_NE(second->pixels(), copy.pixels());
  EXPECT_EQ(bytesOf(copy), std::vector<uint8_t>(copy.width * copy.height * 4, 10));
  EXPECT_EQ(bytesOf(*second), std::vector<uint8_t>(second->width * second->height * 4, 200));
  // Encoded and cut as any other image.
  const auto back = testing::decodeImage(*encode(*second, "png", 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgba[0], 200);
  const auto piece = cropped(*second, 1, 1, 3, 3);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->rgba, std::vector<uint8_t>(36, 200));
}

// The largest difference from the exact area average over every pixel and channel.
int worstError(const Image& in, const Image& got) {
  const double rx = static_cast<double>(in.width) / got.width, ry = static_cast<double>(in.height) / got.height;
  int worst = 0;
  for (int oy = 0; oy < got.height; ++oy) {
    for (int ox = 0; ox < got.width; ++ox) {
      for (int c = 0; c < 4; ++c) {
        double sum = 0;
        for (int y = static_cast<int>(oy * ry); y < std::min<double>(in.height, (oy + 1) * ry); ++y) {
          for (int x = static_cast<int>(ox * rx); x < std::min<double>(in.width, (ox + 1) * rx); ++x) {
            const double wx = std::min<double>(x + 1, (ox + 1) * rx) - std::max<double>(x, ox * rx);
            const double wy = std::min<double>(y + 1, (oy + 1) * ry) - std::max<double>(y, oy * ry);
            sum += wx * wy * in.rgba[(static_cast<size_t>(y) * in.width + x) * 4 + c];
          }
        }
        const int expected = static_cast<int>(std::lround(sum / (rx * ry)));
        worst = std::max(worst, std::abs(expected - got.pixels()[(static_cast<size_t>(oy) * got.width + ox) * 4 + c]));
      }
    }
  }
  return worst;
}

TEST(Scaled, BothPathsMatchAnExactAreaAverage) {
  // The fourth channel is flat: it must come out exactly as it went in.
  auto texture = [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>((x * 37 + y * 11) % 256), static_cast<uint8_t>(x * y % 251),
                                  static_cast<uint8_t>(x % 2 ? 255 : 0), 200};
  };
  struct Case {
    PixelSize in, out;
    bool vector;  // whether the vector path applies (down to half size at most)
  };
  // 1.76 (2560 to 1456) and 1.32 (1920 to 1456) are screen ratios, 2 the
  // vector path's limit and 3.9 beyond it; odd and tiny sizes, where the
  // vector path's 16-byte reads reach the end of a row; an enlargement.
  const Case cases[] = {
      {{176, 132}, {100, 75}, true}, {{176, 132}, {133, 100}, true}, {{176, 132}, {88, 66}, true},
      {{176, 132}, {45, 34}, false}, {{1600, 700}, {910, 398}, true}, {{7, 5}, {4, 3}, true},
      {{1, 9}, {1, 5}, true},        {{3, 2}, {5, 3}, true},           {{9, 1}, {4, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in.width << "x" << c.in.height << " to " << c.out.width << "x"
                                      << c.out.height);
    const Image in = filled(c.in.width, c.in.height, PixelOrder::BGRX, texture);
    for (const AreaPath path : {AreaPath::portable, AreaPath::vector}) {
      SCOPED_TRACE(path == AreaPath::vector ? "vector" : "portable");
      Image got{c.out.width, c.out.height, {}, PixelOrder::BGRX};
      got.rgba.resize(static_cast<size_t>(c.out.width) * c.out.height * 4);
      const bool applies = path == AreaPath::portable || (c.vector && kVectorPath);
      ASSERT_EQ(areaAverage(in, c.out.width, c.out.height, path, got.rgba.data()), applies);
      if (!applies) continue;
      EXPECT_LE(worstError(in, got), 2);
      for (size_t i = 3; i < got.rgba.size(); i += 4) ASSERT_EQ(got.rgba[i], 200);
    }
    // resized() takes one of them.
    const auto picked = resized(in, c.out.width, c.out.height);
    ASSERT_TRUE(picked);
    EXPECT_LE(worstError(in, *picked), 2);
  }
}

TEST(Cropped, ClipsToTheImage) {
  const Image in = filled(10, 10, PixelOrder::RGBA, [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0, 255};
  });
  const auto piece = cropped(in, 8, -2, 5, 4);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->width, 2);
  EXPECT_EQ(piece->height, 2);
  EXPECT_EQ(piece->rgba[0], 8);
  EXPECT_EQ(piece->rgba[1], 0);
  EXPECT_FALSE(cropped(in, 10, 0, 5, 5));
  EXPECT_FALSE(cropped(in, 0, 0, 0, 5));
}

TEST(Encode, PngIsLosslessInEitherByteOrderAndJpegFollowsQuality) {
  auto colour = [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5), static_cast<uint8_t>(x ^ y), 0};
  };
  const Image rgba = filled(33, 17, PixelOrder::RGBA, colour);
  const Image bgrx = filled(33, 17, PixelOrder::BGRX, [&](int x, int y) {
    auto c = colour(x, y);
    return std::array<uint8_t, 4>{c[2], c[1], c[0], 0};
  });
  for (const Image* in : {&rgba, &bgrx}) {
    const auto png = encode(*in, "png", 0.1);
    ASSERT_TRUE(png);
    ASSERT_TRUE(testing::isPng(*png));
    const auto back = testing::decodeImage(*png);
    ASSERT_TRUE(back);
    // Opaque: the fourth byte is not alpha.
    const Image expected = filled(33, 17, PixelOrder::RGBA, [&](int x, int y) {
      auto c = colour(x, y);
      return std::array<uint8_t, 4>{c[0], c[1], c[2], 255};
    });
    EXPECT_EQ(back->rgba, expected.rgba);
  }
  const Image noise = filled(64, 64, PixelOrder::RGBA, [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>((x * 97 + y * 31) & 255), static_cast<uint8_t>(x * y), 9, 255};
  });
  const auto low = encode(noise, "PNG", 0.1), high = encode(noise, "jpeg", 1.0);
  ASSERT_TRUE(low && high);
  EXPECT_TRUE(testing::isJpeg(*low));
  EXPECT_LT(low->size() * 2, high->size());
  EXPECT_TRUE(encode(noise, "jpeg", -3) && encode(noise, "jpeg", std::nan("")));
  EXPECT_FALSE(encode(Image{}, "png", 1));
}

// libjpeg-turbo's strict reading: a warning (data short or left over) fails it.
std::optional<Image> strictJpeg(const std::vector<uint8_t>& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  Image out;
  bool ok = tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) == 0 && sub == TJSAMP_420;
  if (ok) {
    out.width = w;
    out.height = h;
    out.rgba.resize(static_cast<size_t>(w) * h * 4);
    ok = tjDecompress2(tj, bytes.data(), bytes.size(), out.rgba.data(), w, w * 4, h, TJPF_RGBA,
                       TJFLAG_STOPONWARNING) == 0;
  }
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return out;
}

// Detail everywhere, so that each block and its DC differ from the last.
Image busy(int w, int h, PixelOrder order) {
  return filled(w, h, order, [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>((x * 37 + y * 11) ^ (y * 3)), static_cast<uint8_t>((x * x + y) & 255),
                                  static_cast<uint8_t>(y * 7 + (x >> 3) * 40), 0};
  });
}

TEST(Encode, JpegIsOneEncodeOfTheWholeImageAndDecodesStrictly) {
  struct Case {
    int w, h;
  };
  // Odd sizes, widths and heights not a multiple of 16, a single row or
  // column, less than one block row, screen sizes, a wide one.
  const Case cases[] = {{17, 32}, {33, 33}, {1, 47}, {1456, 910}, {1280, 800}, {31, 95},
                        {2000, 49}, {40, 8},  {1, 1},  {3000, 1},    {16, 16}};
  for (const auto& c : cases) {
    for (const PixelOrder order : {PixelOrder::BGRX, PixelOrder::RGBA}) {
      SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (order == PixelOrder::BGRX ? " BGRX" : " RGBA"));
      const Image in = busy(c.w, c.h, order);
      for (const double quality : {0.8, 0.35}) {
        tjhandle tj = tjInitCompress();
        unsigned char* single = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(tj, in.pixels(), c.w, c.w * 4, c.h, order == PixelOrder::BGRX ? TJPF_BGRX : TJPF_RGBX,
                              &single, &size, TJSAMP_420, static_cast<int>(quality * 100), 0),
                  0);
        const std::vector<uint8_t> reference(single, single + size);
        tjFree(single);
        tjDestroy(tj);
        const auto bytes = encode(in, "jpeg", quality);
        EXPECT_EQ(bytes, reference);
        ASSERT_TRUE(bytes);
        const auto back = strictJpeg(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->width, c.w);
        EXPECT_EQ(back->height, c.h);
      }
    }
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00?", 4), "//4APw=="},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out);
  }
}

}  // namespace
}  // namespace vantor
