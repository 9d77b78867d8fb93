// Tesseract's OpenMP parallel regions run inline on the calling thread: see
// openmp_inline.cc. Linked into an executable, never into a library, so that
// the dynamic linker binds libtesseract's calls to it.
#pragma once

namespace vantor::ocr {

// Regions this thread has run inline.
unsigned long inlineRegionsRun();

}  // namespace vantor::ocr
