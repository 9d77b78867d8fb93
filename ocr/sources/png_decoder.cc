// PNG through libpng's simplified API, which reports problems in the image
// structure instead of printing them as the classic API does.
#include <png.h>

#include <cstring>

#include "sources/decoders.h"

namespace vantor::ocr {
namespace {

class PngSource : public ImageSource {
 public:
  explicit PngSource(std::string path) : path_(std::move(path)) {}
  std::int64_t frameCount() const override { return 1; }

  std::optional<Frame> frame(std::int64_t index) override {
    if (index != 0) return std::nullopt;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path_.c_str())) return std::nullopt;
    if (static_cast<std::int64_t>(image.width) * image.height > kMaxFramePixels) {
      png_image_free(&image);
      return std::nullopt;
    }
    image.format = PNG_FORMAT_GRAY;  // transparency is composed onto the background
    Frame frame;
    frame.bitmap.width = static_cast<int>(image.width);
    frame.bitmap.height = static_cast<int>(image.height);
    frame.bitmap.gray.resize(static_cast<std::size_t>(image.width) * image.height);
    png_color white{255, 255, 255};
    if (!png_image_finish_read(&image, &white, frame.bitmap.gray.data(), 0, nullptr)) {
      png_image_free(&image);
      return std::nullopt;
    }
    return frame;
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<ImageSource> openPng(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return nullptr;
  png_image_free(&image);
  return std::make_unique<PngSource>(path);
}

}  // namespace vantor::ocr
