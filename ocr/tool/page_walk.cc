#include "tool/page_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>

#include "sources/bounded_renderer.h"
#include "sources/image_source.h"
#include "sources/pdf_source.h"
#include "tool/recognition_pool.h"

namespace vantor::ocr {
namespace {

// A page that Poppler has not drawn in this much CPU time is left empty, as
// a page that cannot be rendered. Real pages take well under a second at
// 300 dpi.
constexpr std::chrono::seconds kPageRenderBound{10};

textrec::Options recognitionOptions(const Settings& settings) {
  textrec::Options options;
  options.languages = settings.languages;
  options.level = settings.fast ? textrec::Level::fast : textrec::Level::accurate;
  options.layout = textrec::Layout::page;
  return options;
}

void collect(RecognitionPool& pool, Success& doc) {
  RecognitionPool::Outcome outcome = pool.finish();
  if (outcome.error) fail("recognition failed: " + *outcome.error);
  doc.pages = std::move(outcome.pages);
}

void readPdf(const Settings& settings, Success& doc) {
  PdfSource::Status status;
  std::unique_ptr<PdfSource> pdf = PdfSource::open(*settings.file, status);
  if (status == PdfSource::Status::locked) fail("the PDF is password-protected");
  if (!pdf) fail("not a readable PDF");
  // One page more than the limit tells whether the document is truncated.
  const int look = static_cast<int>(std::min<std::int64_t>(settings.maxPages, INT_MAX - 1) + 1);
  std::int64_t n = pdf->pageCount(look);
  if (settings.maxPages < n) {
    doc.truncated = true;
    n = settings.maxPages;
  }
  if (n == 0) return;
  const textrec::Options options = recognitionOptions(settings);
  const textrec::Resolution reading = textrec::Recognizer(options).documentResolutions();
  const DrawResolution draw{reading.horizontal, reading.vertical};
  // The child that draws is forked before the workers start.
  BoundedRenderer renderer(*pdf, kPageRenderBound);
  RecognitionPool pool(engineReaders(options), workerCount(settings.jobs, n));
  for (std::int64_t i = 0; i < n && !pool.failed(); ++i) {
    std::optional<Bitmap> bitmap;
    try {
      bitmap = renderer.render(static_cast<int>(i), draw);
    } catch (const std::exception&) {
      bitmap.reset();  // out of memory for this page: it reads as empty
    }
    if (bitmap) {
      pool.add(i + 1, std::move(*bitmap), 1);
    } else {
      pool.addEmpty(i + 1);
    }
  }
  collect(pool, doc);
}

void readImage(const Settings& settings, Success& doc) {
  std::unique_ptr<ImageSource> source = ImageSource::open(*settings.file);
  if (!source) fail("not a readable image");
  std::int64_t n = source->frameCount();
  if (settings.maxPages < n) {
    doc.truncated = true;
    n = settings.maxPages;
  }
  RecognitionPool pool(engineReaders(recognitionOptions(settings)), workerCount(settings.jobs, n));
  std::int64_t pixels = 0;
  for (std::int64_t i = 0; i < n && !pool.failed(); ++i) {
    std::optional<Frame> frame;
    try {
      frame = source->frame(i);
    } catch (const std::exception&) {
      frame.reset();
    }
    if (!frame) continue;  // an undecodable frame leaves no result
    pixels += static_cast<std::int64_t>(frame->bitmap.width) * frame->bitmap.height;
    // Past the document's budget every further frame is left out too.
    if (pixels > kMaxDocumentPixels) break;
    pool.add(i + 1, std::move(frame->bitmap), frame->orientation);
  }
  collect(pool, doc);
}

// A FIFO or socket would block the open for ever, and a character device
// need never end; directories go on to fail as no PDF or image.
bool readableFile(const std::string& path) {
  if (path.empty() || ::access(path.c_str(), R_OK) != 0) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode);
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
  if (!readableFile(path)) fail("file not readable");

  Success doc;
  doc.languages = settings.languages;
  if (isPdfName(path)) {
    readPdf(settings, doc);
  } else {
    readImage(settings, doc);
  }
  return doc;
}

}  // namespace vantor::ocr
