// PDF pages drawn in a child process under a time bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include "sources/pdf_source.h"

namespace vantor::ocr {

// Poppler has no way to stop a page that draws for ever (form XObjects that
// draw each other 2^40 times), so pages are drawn by a child forked from
// this process, which shares the opened document copy-on-write and hands the
// bitmap back through shared memory. A page whose drawing takes more CPU
// time than the bound, or that kills the child, reads as a page that could
// not be rendered; the next page gets a new child.
//
// Owned and used by one thread. The constructor forks a spawner while the
// caller has no other threads yet; every drawing child, the first and those
// started again after a page overran, is forked by that single-threaded
// spawner, never by this process once its workers run: a lock another
// thread held at fork time (the sanitisers' allocator has some) is never
// copied held into a child.
class BoundedRenderer {
 public:
  BoundedRenderer(PdfSource& pdf, std::chrono::milliseconds bound);
  ~BoundedRenderer();
  BoundedRenderer(const BoundedRenderer&) = delete;
  BoundedRenderer& operator=(const BoundedRenderer&) = delete;

  // As PdfSource::render, and none when the bound ran out.
  std::optional<Bitmap> render(int index, DrawResolution limit);

 private:
  bool start();
  void stop(bool kill);
  [[noreturn]] void spawn(int control);
  [[noreturn]] void serve(int socket);

  PdfSource& pdf_;
  std::chrono::milliseconds bound_;
  void* shared_ = nullptr;
  std::size_t sharedSize_ = 0;
  pid_t spawner_ = -1;
  int control_ = -1;  // to the spawner
  pid_t child_ = -1;  // the spawner's child that draws
  int socket_ = -1;   // to that child
};

}  // namespace vantor::ocr
