#include "platform/modules/factories.h"

#include "core/shutdown.h"
#include "platform/modules/entries.h"
#include "platform/modules/loader.h"

namespace vantor::modules {

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading) {
  auto make = reinterpret_cast<decltype(&vantor_tesseract_recognizer)>(
      entryOf("vantor-tesseract.so", "vantor_tesseract_recognizer"));
  return std::unique_ptr<TextRecognizer>(make(&reading));
}

std::unique_ptr<x11::Session> openSession() {
  auto open = reinterpret_cast<decltype(&vantor_session)>(entryOf("vantor-session.so", "vantor_session"));
  return std::unique_ptr<x11::Session>(open(&connectionLost));
}

const TextRules& textRules() {
  static const TextRules& rules =
      *reinterpret_cast<decltype(&vantor_text_rules)>(entryOf("vantor-text.so", "vantor_text_rules"))();
  return rules;
}

const ImageRules& imageRules() {
  static const ImageRules& rules =
      *reinterpret_cast<decltype(&vantor_image_rules)>(entryOf("vantor-images.so", "vantor_image_rules"))();
  return rules;
}

}  // namespace vantor::modules
