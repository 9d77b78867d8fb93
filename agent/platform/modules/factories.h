#pragma once
// The backends' factories, each calling into its module; same signatures
// as the factories they stand for. A module that cannot be loaded throws
// HelperError "failed" with the reason.

#include <memory>

#include "platform/tesseract/tesseract_recognizer.h"
#include "platform/x11/session.h"

namespace vantor::modules {

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading = {});
std::unique_ptr<x11::Session> openSession();

}  // namespace vantor::modules
