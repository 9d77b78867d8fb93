#pragma once
// The text recogniser on Tesseract, for pieces of the screen.

#include <memory>

#include "platform/text_recognizer.h"

namespace vantor {

// Engines are loaded on first use and kept for later requests; calls come
// from one thread at a time.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer();

}  // namespace vantor
