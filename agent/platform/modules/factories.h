#pragma once
// The backends' factories, each calling into its module; same signatures
// as the factories they stand for. A module that cannot be loaded throws
// HelperError "failed" with the reason.

#include <memory>

#include "platform/tesseract/tesseract_recognizer.h"
#include "platform/session/session.h"

namespace vantor::modules {

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading = {});
std::unique_ptr<session::Session> openSession(ConnectionLostFn connectionLost);

}  // namespace vantor::modules
