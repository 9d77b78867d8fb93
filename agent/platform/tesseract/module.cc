// The Tesseract recogniser as a module of its own: the engine and its
// libraries are loaded only by the first request that reads text.
#include "platform/modules/entries.h"

VANTOR_MODULE_ENTRY vantor::TextRecognizer* vantor_tesseract_recognizer(const vantor::ScreenReading* reading) {
  return vantor::makeTesseractRecognizer(*reading).release();
}
