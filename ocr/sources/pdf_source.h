// PDF pages through Poppler, rendered one at a time to grey bitmaps.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sources/bitmap.h"

namespace vantor::ocr {

// Pixels per inch on each axis of the drawn bitmap; 0 means the full 300.
// A reader that only needs less (the fast level) saves work by asking for it.
struct DrawResolution {
  int horizontal = 0;
  int vertical = 0;
};

class PdfSource {
 public:
  enum class Status { ok, unreadable, locked };

  // `status` tells why no source was returned.
  static std::unique_ptr<PdfSource> open(const std::string& path, Status& status);
  static std::unique_ptr<PdfSource> openBytes(const std::string& bytes, Status& status);
  ~PdfSource();
  PdfSource(const PdfSource&) = delete;
  PdfSource& operator=(const PdfSource&) = delete;

  // The number of pages, looking at no more than `limit` pages of the page
  // tree. The document's own count is used when Poppler accepts it; when it
  // rejects it (a count larger than the file could hold), the pages the tree
  // really holds are counted instead, so the one real page of a file that
  // claims 100,000 is still read.
  int pageCount(int limit);

  // The page at `index` (from 0) at 300 dpi, capped at 4200 pixels a side,
  // on white; `limit` lowers either axis. None when the page cannot be
  // fetched, its media box is empty or the bitmap cannot be made. Runs
  // Poppler in this process without a time bound: see RenderProcess.
  std::optional<Bitmap> render(int index, DrawResolution limit = {});

 private:
  struct Doc;
  explicit PdfSource(std::unique_ptr<Doc> doc);
  static std::unique_ptr<PdfSource> checked(std::unique_ptr<Doc> doc, Status& status);
  std::unique_ptr<Doc> doc_;
};

// Sets Poppler up once and routes its diagnostics away from standard error.
void silencePoppler();

}  // namespace vantor::ocr
