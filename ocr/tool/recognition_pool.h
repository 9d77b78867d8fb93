// Pages recognised side by side: one engine per worker thread, each worker
// taking the next waiting page, results given back in page order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/documents.h"
#include "sources/bitmap.h"
#include "textrec/recognizer.h"

namespace vantor::ocr {

// Pixels of waiting and running pages together, beyond which add() waits:
// a few 300-dpi pages, or one very large frame alone.
inline constexpr std::int64_t kPixelsInFlight = 64'000'000;

// Reads one page image; throws with the recogniser's description on failure.
using PageReader =
    std::function<PageResult(std::int64_t number, const Bitmap& bitmap, std::uint32_t orientation)>;
// Called once on each worker thread: the reader that worker owns.
using ReaderFactory = std::function<PageReader()>;

// Used by one producer thread, which adds pages in increasing page order.
class RecognitionPool {
 public:
  RecognitionPool(ReaderFactory factory, int workers);
  ~RecognitionPool();  // stops and joins the workers
  RecognitionPool(const RecognitionPool&) = delete;
  RecognitionPool& operator=(const RecognitionPool&) = delete;

  // Queues a page image, waiting while the pixels in flight are over
  // kPixelsInFlight (a page is always let in when none is in flight).
  void add(std::int64_t number, Bitmap bitmap, std::uint32_t orientation);
  // A page that reads as empty text with confidence 0.
  void addEmpty(std::int64_t number);
  // True once a page has failed: later pages need not be produced.
  bool failed();

  struct Outcome {
    std::vector<PageResult> pages;  // in page order
    std::optional<std::string> error;  // of the first failing page in page order
  };
  // Waits for every queued page.
  Outcome finish();

 private:
  struct Job {
    std::int64_t number;
    Bitmap bitmap;
    std::uint32_t orientation;
  };
  void work();

  ReaderFactory factory_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_:
  std::deque<Job> queue_;
  std::int64_t pixelsInFlight_ = 0;
  std::int64_t running_ = 0;
  bool closing_ = false;
  std::map<std::int64_t, PageResult> done_;
  std::optional<std::int64_t> failedPage_;
  std::string failure_;

  std::vector<std::thread> workers_;
};

// Worker threads for `pages` pages: `requested` when positive, otherwise as
// many as this process may run on at once; never more than the pages.
int workerCount(std::int64_t requested, std::int64_t pages);

// Recognises one page image and puts its text runs in reading order.
// Throws textrec::RecognitionError.
PageResult recognizePage(textrec::Recognizer& recognizer, std::int64_t number,
                         const Bitmap& bitmap, std::uint32_t orientation);

// Readers that each own a Tesseract engine with these options.
ReaderFactory engineReaders(textrec::Options options);

}  // namespace vantor::ocr
