#pragma once
// The real backend: X11 for displays, windows, input and capture, the
// AT-SPI bus for accessibility and permissions.

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace vantor::x11 {

// Opens the X display named by DISPLAY and checks that it answers; null
// with a reason when it cannot.
std::unique_ptr<Platform> openPlatform(std::string* error);

// The same, with the text recogniser the factory makes on first use (text
// recognition fails with "failed" without one).
using RecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;
std::unique_ptr<Platform> openPlatform(std::string* error, RecognizerFactory recognizer);

}  // namespace vantor::x11
