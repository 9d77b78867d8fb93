// Tesseract's OpenMP parallel regions run on the thread that enters them.
//
// vantor-ocr gives each engine one thread of its own (OMP_THREAD_LIMIT=1 and
// one engine per worker), yet libgomp still sets up a team and wakes it
// through a futex for every region, about 100,000 times a page; on virtual
// machines those system calls cost a fifth of the page. Defining the four
// entry points that Debian's libtesseract imports here makes the dynamic
// linker bind its calls to these: the region body runs once, on the calling
// thread, as a team of one would run it. omp_get_thread_num() and
// omp_get_num_threads() keep answering 0 and 1 outside a real team.
// tests/ocr/openmp_inline_test.cc checks that libtesseract imports no other
// libgomp entry point, which would need a real team.
#include "tool/openmp_inline.h"

namespace {

thread_local unsigned long regionsRun = 0;

// The sections of the region this thread is running.
thread_local unsigned nextSection = 1;
thread_local unsigned sectionCount = 0;

}  // namespace

namespace vantor::ocr {

unsigned long inlineRegionsRun() { return regionsRun; }

}  // namespace vantor::ocr

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned, unsigned) {
  ++regionsRun;
  fn(data);
}

void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned, unsigned count, unsigned) {
  ++regionsRun;
  const unsigned savedNext = nextSection, savedCount = sectionCount;
  nextSection = 1;
  sectionCount = count;
  fn(data);
  nextSection = savedNext;
  sectionCount = savedCount;
}

// The next section to run (1-based), or 0 when all have run.
unsigned GOMP_sections_next() {
  if (nextSection > sectionCount) return 0;
  return nextSection++;
}

void GOMP_sections_end_nowait() {}

}  // extern "C"
