// Scaling sizes and the area-averaging downscale, cropping, encoding and
// Base64 of captured images.

#include <gtest/gtest.h>

#include <cmath>

#include "capture/images.h"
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
  EXPECT_EQ(out->rgba, (std::vector<uint8_t>{50, 10, 20, 30, 255, 10, 20, 30}));

  // A thin line survives as grey (nearest-neighbour would drop or keep it whole),
  // and flat areas stay exactly flat at an odd ratio.
  const Image lines = filled(300, 300, PixelOrder::RGBA, [](int x, int) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(x % 3 == 0 ? 0 : 255), 200, 200, 255};
  });
  const auto small = scaled(lines, 100);
  ASSERT_TRUE(small);
  for (size_t i = 0; i < small->rgba.size(); i += 4) {
    EXPECT_NEAR(small->rgba[i], 170, 2);
    EXPECT_EQ(small->rgba[i + 1], 200);
  }
  const auto odd = resized(lines, 77, 41);
  ASSERT_TRUE(odd);
  for (size_t i = 1; i < odd->rgba.size(); i += 4) ASSERT_EQ(odd->rgba[i], 200);
}

TEST(Scaled, MatchesAnExactAreaAverageAtScreenRatios) {
  // 1.76 (2560 to 1456) and 1.32 (1920 to 1456) take the 16-bit path, 3.9 the 32-bit one.
  const Image in = filled(176, 132, PixelOrder::BGRX, [](int x, int y) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>((x * 37 + y * 11) % 256), static_cast<uint8_t>(x * y % 251),
                                  static_cast<uint8_t>(x % 2 ? 255 : 0), 0};
  });
  for (const PixelSize out : {PixelSize{100, 75}, PixelSize{133, 100}, PixelSize{45, 34}}) {
    SCOPED_TRACE(::testing::Message() << out.width << "x" << out.height);
    const auto got = resized(in, out.width, out.height);
    ASSERT_TRUE(got);
    const double rx = 176.0 / out.width, ry = 132.0 / out.height;
    int worst = 0;
    for (int oy = 0; oy < out.height; ++oy) {
      for (int ox = 0; ox < out.width; ++ox) {
        for (int c = 0; c < 4; ++c) {
          double sum = 0;
          for (int y = static_cast<int>(oy * ry); y < std::min(132.0, (oy + 1) * ry); ++y) {
            for (int x = static_cast<int>(ox * rx); x < std::min(176.0, (ox + 1) * rx); ++x) {
              const double wx = std::min<double>(x + 1, (ox + 1) * rx) - std::max<double>(x, ox * rx);
              const double wy = std::min<double>(y + 1, (oy + 1) * ry) - std::max<double>(y, oy * ry);
              sum += wx * wy * in.rgba[(static_cast<size_t>(y) * 176 + x) * 4 + c];
            }
          }
          const int expected = static_cast<int>(std::lround(sum / (rx * ry)));
          worst = std::max(worst, std::abs(expected - got->rgba[(static_cast<size_t>(oy) * out.width + ox) * 4 + c]));
        }
      }
    }
    EXPECT_LE(worst, 2);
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
