// Tesseract's OpenMP parallel regions run inline on the calling thread: see
// openmp_inline.cc. Linked (as the object library vantor_openmp_inline) into
// an executable, or into a module that is loaded ahead of libtesseract and
// exports these symbols, so that the dynamic linker binds libtesseract's
// calls to it.
#pragma once

namespace vantor::ocr {

// Regions this thread has run inline.
unsigned long inlineRegionsRun();

}  // namespace vantor::ocr
