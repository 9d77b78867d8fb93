#include "sources/pdf_source.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/render_size.h"

namespace vantor::ocr {
namespace {

void dropMessage(const std::string&, void*) {}

}  // namespace

void silencePoppler() { poppler::set_debug_error_function(dropMessage, nullptr); }

struct PdfSource::Doc {
  std::unique_ptr<poppler::document> document;
};

PdfSource::PdfSource(std::unique_ptr<Doc> doc) : doc_(std::move(doc)) {}
PdfSource::~PdfSource() = default;

std::unique_ptr<PdfSource> PdfSource::open(const std::string& path, Status& status) {
  auto doc = std::make_unique<Doc>();
  doc->document.reset(poppler::document::load_from_file(path));
  if (!doc->document) {
    status = Status::unreadable;
    return nullptr;
  }
  // Encrypted documents that open with the empty password are not locked.
  if (doc->document->is_locked()) {
    status = Status::locked;
    return nullptr;
  }
  status = Status::ok;
  return std::unique_ptr<PdfSource>(new PdfSource(std::move(doc)));
}

int PdfSource::pageCount() const { return std::max(0, doc_->document->pages()); }

std::optional<Bitmap> PdfSource::render(int index, int maxResolution) const {
  std::unique_ptr<poppler::page> page(doc_->document->create_page(index));
  if (!page) return std::nullopt;
  const poppler::rectf media = page->page_rect(poppler::media_box);
  RenderSize size = renderSize(media.width(), media.height());
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  if (maxResolution > 0 && size.scale * 72 > maxResolution) {
    size.scale = maxResolution / 72.0;
    size.width = static_cast<int>(media.width() * size.scale);
    size.height = static_cast<int>(media.height() * size.scale);
    if (size.width <= 0 || size.height <= 0) return std::nullopt;
  }

  // The bitmap follows the media box; a page turned a quarter is drawn
  // upright, so its bitmap is turned too.
  const poppler::page::orientation_enum turn = page->orientation();
  const bool quarter = turn == poppler::page::landscape || turn == poppler::page::seascape;
  Bitmap bitmap;
  bitmap.width = quarter ? size.height : size.width;
  bitmap.height = quarter ? size.width : size.height;
  bitmap.resolution = static_cast<int>(std::lround(size.scale * 72));
  bitmap.gray.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height, 255);

  poppler::page_renderer renderer;
  // Without antialiasing thin glyph strokes break up at 300 dpi and words
  // are lost.
  renderer.set_render_hints(poppler::page_renderer::antialiasing |
                            poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  renderer.set_paper_color(0xffffffff);
  const double dpi = size.scale * 72;
  // Poppler draws the crop box; place it where it lies inside the media box
  // so that the media box's corner is the bitmap's corner.
  const poppler::image drawn = renderer.render_page(page.get(), dpi, dpi);
  if (!drawn.is_valid() || drawn.format() != poppler::image::format_gray8) return std::nullopt;
  int offsetX = 0, offsetY = 0;
  if (!quarter && turn == poppler::page::portrait) {
    const poppler::rectf crop = page->page_rect(poppler::crop_box);
    offsetX = static_cast<int>(std::lround((crop.x() - media.x()) * size.scale));
    offsetY = static_cast<int>(
        std::lround(((media.y() + media.height()) - (crop.y() + crop.height())) * size.scale));
    offsetX = std::clamp(offsetX, 0, bitmap.width);
    offsetY = std::clamp(offsetY, 0, bitmap.height);
  }
  const int copyW = std::min(drawn.width(), bitmap.width - offsetX);
  const int copyH = std::min(drawn.height(), bitmap.height - offsetY);
  const char* src = drawn.const_data();
  for (int y = 0; y < copyH; ++y) {
    std::memcpy(&bitmap.gray[static_cast<std::size_t>(y + offsetY) * bitmap.width + offsetX],
                src + static_cast<std::ptrdiff_t>(y) * drawn.bytes_per_row(),
                static_cast<std::size_t>(std::max(0, copyW)));
  }
  return bitmap;
}

}  // namespace vantor::ocr
