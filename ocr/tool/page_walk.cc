#include "tool/page_walk.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "core/reading_order.h"
#include "sources/image_source.h"
#include "sources/pdf_source.h"
#include "textrec/recognizer.h"

namespace vantor::ocr {
namespace {

PageResult recognizePage(textrec::Recognizer& recognizer, std::int64_t number,
                         const Bitmap& bitmap, std::uint32_t orientation) {
  textrec::ImageView view;
  view.pixels = bitmap.gray.data();
  view.width = bitmap.width;
  view.height = bitmap.height;
  view.bytesPerPixel = 1;
  view.bytesPerLine = bitmap.width;
  view.resolution = bitmap.resolution;
  std::vector<textrec::TextRun> runs;
  try {
    runs = recognizer.recognize(view, orientation);
  } catch (const std::exception& e) {
    fail(std::string("recognition failed: ") + e.what());
  }
  std::vector<TextFragment> fragments;
  fragments.reserve(runs.size());
  for (textrec::TextRun& run : runs) {
    fragments.push_back({run.x, run.y, run.width, run.height, std::move(run.text), run.confidence});
  }
  OrderedText ordered = orderedText(std::move(fragments));
  return {number, std::move(ordered.text), ordered.confidence};
}

void readPdf(const Settings& settings, textrec::Recognizer& recognizer, Success& doc) {
  PdfSource::Status status;
  std::unique_ptr<PdfSource> pdf = PdfSource::open(*settings.file, status);
  if (status == PdfSource::Status::locked) fail("the PDF is password-protected");
  if (!pdf) fail("not a readable PDF");
  std::int64_t n = pdf->pageCount();
  if (settings.maxPages < n) {
    doc.truncated = true;
    n = settings.maxPages;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    std::optional<Bitmap> bitmap;
    try {
      bitmap = pdf->render(static_cast<int>(i), recognizer.documentResolution());
    } catch (const std::exception&) {
      bitmap.reset();  // out of memory for this page: it reads as empty
    }
    if (!bitmap) {
      doc.pages.push_back({i + 1, "", 0});
      continue;
    }
    doc.pages.push_back(recognizePage(recognizer, i + 1, *bitmap, 1));
  }
}

void readImage(const Settings& settings, textrec::Recognizer& recognizer, Success& doc) {
  std::unique_ptr<ImageSource> source = ImageSource::open(*settings.file);
  if (!source) fail("not a readable image");
  std::int64_t n = source->frameCount();
  if (settings.maxPages < n) {
    doc.truncated = true;
    n = settings.maxPages;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    std::optional<Frame> frame;
    try {
      frame = source->frame(i);
    } catch (const std::exception&) {
      frame.reset();
    }
    if (!frame) continue;  // an undecodable frame leaves no result
    doc.pages.push_back(recognizePage(recognizer, i + 1, frame->bitmap, frame->orientation));
  }
}

}  // namespace

bool isPdfName(const std::string& path) {
  std::string ext = std::filesystem::path(path).filename().extension().string();
  if (ext.size() != 4) return false;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".pdf";
}

Success readPages(const Settings& settings) {
  const std::string& path = *settings.file;
  if (path.empty() || ::access(path.c_str(), R_OK) != 0) fail("file not readable");

  Success doc;
  doc.languages = settings.languages;
  textrec::Options options;
  options.languages = settings.languages;
  options.level = settings.fast ? textrec::Level::fast : textrec::Level::accurate;
  options.layout = textrec::Layout::page;
  textrec::Recognizer recognizer(options);
  if (isPdfName(path)) {
    readPdf(settings, recognizer, doc);
  } else {
    readImage(settings, recognizer, doc);
  }
  return doc;
}

}  // namespace vantor::ocr
