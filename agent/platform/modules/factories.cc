#include "platform/modules/factories.h"

#include "platform/modules/entries.h"
#include "platform/modules/loader.h"

namespace vantor::modules {

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading) {
  auto make = reinterpret_cast<decltype(&vantor_tesseract_recognizer)>(
      entryOf("vantor-tesseract.so", "vantor_tesseract_recognizer"));
  return std::unique_ptr<TextRecognizer>(make(&reading));
}

std::unique_ptr<session::Session> openSession(ConnectionLostFn connectionLost) {
  auto open = reinterpret_cast<decltype(&vantor_session)>(entryOf("vantor-session.so", "vantor_session"));
  return std::unique_ptr<session::Session>(open(connectionLost));
}

}  // namespace vantor::modules
