#pragma once
// The text recogniser on Tesseract, for pieces of the screen.

#include <memory>

#include "platform/text_recognizer.h"

namespace vantor {

// How screen pieces are read. The defaults are measured on 11 to 14 px
// screen text (bench/capture/screen_ocr_bench.cc; figures in the README):
// read as it is, 97.5 % of labels are found; enlarged twice, all of them,
// for 1.65 times the time. Three times finds fewer again.
struct ScreenReading {
  int fastUpscale = 1;      // the piece is enlarged this many times first
  int accurateUpscale = 2;
  bool sparse = true;       // every separate run of text on its own, not page layout
};

// Engines are loaded on first use and kept for later requests; calls come
// from one thread at a time.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading = {});

}  // namespace vantor
