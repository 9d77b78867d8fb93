// JPEG through libjpeg with an error manager that neither prints nor exits,
// and the EXIF orientation read from the APP1 segment (libjpeg ignores it).
// jpeglib.h needs size_t and FILE declared before it.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include "sources/decoders.h"
#include "sources/exif.h"

namespace vantor::ocr {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void onError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}
void onMessage(j_common_ptr) {}

struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// Decodes the file, or only reads its header when `frame` is null. Kept free
// of objects with destructors between setjmp and longjmp.
bool decode(const char* path, Frame* frame) {
  File file;
  file.f = std::fopen(path, "rb");
  if (!file.f) return false;
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  err.base.output_message = onMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file.f);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  if (!frame) {
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (static_cast<std::int64_t>(cinfo.image_width) * cinfo.image_height > kMaxFramePixels) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    if (auto o = exifOrientation(m->data, m->data_length)) {
      frame->orientation = *o;
      break;
    }
  }
  // libjpeg turns YCbCr into grey itself; CMYK it cannot, so take the inks.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  Bitmap& bm = frame->bitmap;
  bm.width = static_cast<int>(cinfo.output_width);
  bm.height = static_cast<int>(cinfo.output_height);
  if (cinfo.density_unit == 1) bm.resolution = cinfo.X_density;
  if (cinfo.density_unit == 2) bm.resolution = static_cast<int>(cinfo.X_density * 2.54 + 0.5);
  bm.gray.resize(static_cast<std::size_t>(bm.width) * bm.height);
  const int components = cinfo.output_components;
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * components, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, row, 1);
    std::uint8_t* out = &bm.gray[static_cast<std::size_t>(y) * bm.width];
    for (int x = 0; x < bm.width; ++x) {
      if (!cmyk) {
        out[x] = row[0][x];
        continue;
      }
      // Adobe writes CMYK inverted: each value is already 255 - ink.
      const JSAMPLE* p = &row[0][x * 4];
      const unsigned r = p[0] * p[3] / 255, g = p[1] * p[3] / 255, b = p[2] * p[3] / 255;
      out[x] = static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

class JpegSource : public ImageSource {
 public:
  explicit JpegSource(std::string path) : path_(std::move(path)) {}
  std::int64_t frameCount() const override { return 1; }
  std::optional<Frame> frame(std::int64_t index) override {
    if (index != 0) return std::nullopt;
    Frame frame;
    if (!decode(path_.c_str(), &frame)) return std::nullopt;
    return frame;
  }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<ImageSource> openJpeg(const std::string& path) {
  if (!decode(path.c_str(), nullptr)) return nullptr;
  return std::make_unique<JpegSource>(path);
}

}  // namespace vantor::ocr
