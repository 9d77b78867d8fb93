#include "tool/recognition_pool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "core/reading_order.h"

namespace vantor::ocr {

PageResult recognizePage(textrec::Recognizer& recognizer, std::int64_t number,
                         const Bitmap& bitmap, std::uint32_t orientation) {
  textrec::ImageView view;
  view.pixels = bitmap.gray.data();
  view.width = bitmap.width;
  view.height = bitmap.height;
  view.bytesPerPixel = 1;
  view.bytesPerLine = bitmap.width;
  view.resolution = bitmap.resolution;
  view.horizontalResolution = bitmap.horizontalResolution;
  std::vector<textrec::TextRun> runs = recognizer.recognize(view, orientation);
  std::vector<TextFragment> fragments;
  fragments.reserve(runs.size());
  for (textrec::TextRun& run : runs) {
    fragments.push_back({run.x, run.y, run.width, run.height, std::move(run.text), run.confidence});
  }
  OrderedText ordered = orderedText(std::move(fragments));
  return {number, std::move(ordered.text), ordered.confidence};
}

int workerCount(std::int64_t requested, std::int64_t pages) {
  std::int64_t n = requested;
  if (n <= 0) {
    // The CPUs this process may run on, which a container or taskset may
    // make fewer than the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                    : std::thread::hardware_concurrency();
  }
  return static_cast<int>(std::clamp<std::int64_t>(std::min(n, pages), 1, 256));
}

ReaderFactory engineReaders(textrec::Options options) {
  return [options = std::move(options)]() -> PageReader {
    // Each worker owns its engine, loaded when its first page comes.
    auto recognizer = std::make_shared<textrec::Recognizer>(options);
    return [recognizer](std::int64_t number, const Bitmap& bitmap, std::uint32_t orientation) {
      return recognizePage(*recognizer, number, bitmap, orientation);
    };
  };
}

RecognitionPool::RecognitionPool(ReaderFactory factory, int workers)
    : factory_(std::move(factory)) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

RecognitionPool::~RecognitionPool() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void RecognitionPool::add(std::int64_t number, Bitmap bitmap, std::uint32_t orientation) {
  const std::int64_t pixels = static_cast<std::int64_t>(bitmap.width) * bitmap.height;
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] {
    return pixelsInFlight_ == 0 || pixelsInFlight_ + pixels <= kPixelsInFlight;
  });
  pixelsInFlight_ += pixels;
  queue_.push_back({number, std::move(bitmap), orientation});
  hold.unlock();
  changed_.notify_all();
}

void RecognitionPool::addEmpty(std::int64_t number) {
  const std::lock_guard<std::mutex> hold(lock_);
  done_.emplace(number, PageResult{number, "", 0});
}

bool RecognitionPool::failed() {
  const std::lock_guard<std::mutex> hold(lock_);
  return failedPage_.has_value();
}

void RecognitionPool::work() {
  const PageReader read = factory_();
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    changed_.wait(hold, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    const std::int64_t pixels = static_cast<std::int64_t>(job.bitmap.width) * job.bitmap.height;
    // A page after one that failed is not needed.
    const bool needed = !failedPage_ || job.number < *failedPage_;
    ++running_;
    hold.unlock();
    std::optional<PageResult> result;
    std::string error;
    if (needed) {
      try {
        result = read(job.number, job.bitmap, job.orientation);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    job.bitmap = {};
    hold.lock();
    --running_;
    pixelsInFlight_ -= pixels;
    if (result) {
      done_.emplace(job.number, std::move(*result));
    } else if (needed && (!failedPage_ || job.number < *failedPage_)) {
      failedPage_ = job.number;
      failure_ = std::move(error);
    }
    changed_.notify_all();
  }
}

RecognitionPool::Outcome RecognitionPool::finish() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return queue_.empty() && running_ == 0; });
  Outcome outcome;
  if (failedPage_) {
    outcome.error = failure_;
    return outcome;
  }
  outcome.pages.reserve(done_.size());
  for (auto& [number, page] : done_) outcome.pages.push_back(std::move(page));
  done_.clear();
  return outcome;
}

}  // namespace vantor::ocr
