// PDF pages through Poppler, rendered one at a time to grey bitmaps.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sources/bitmap.h"

namespace vantor::ocr {

class PdfSource {
 public:
  enum class Status { ok, unreadable, locked };

  // `status` tells why no source was returned.
  static std::unique_ptr<PdfSource> open(const std::string& path, Status& status);
  ~PdfSource();

  int pageCount() const;

  // The page at `index` (from 0) at 300 dpi, capped at 4200 pixels a side,
  // on white. None when the page cannot be fetched, its media box is empty
  // or the bitmap cannot be made. A positive `maxResolution` (pixels per
  // inch) lowers the scale further for a reader that would only scale the
  // bitmap down again.
  std::optional<Bitmap> render(int index, int maxResolution = 0) const;

 private:
  struct Doc;
  explicit PdfSource(std::unique_ptr<Doc> doc);
  std::unique_ptr<Doc> doc_;
};

// Routes Poppler's diagnostics away from standard error.
void silencePoppler();

}  // namespace vantor::ocr
