#pragma once
// The real backend: X11 for displays, windows, input and capture, the
// AT-SPI bus for accessibility and permissions.

#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/session/session.h"

namespace vantor::x11 {

using RecognizerFactory = std::function<std::unique_ptr<TextRecognizer>()>;

// The backends made on first use: the text recogniser (text recognition
// fails with "failed" without one) and the desktop session (see
// session.h), both of which bring large libraries.
struct Backends {
  RecognizerFactory recognizer;
  session::SessionFactory session;
  // Told when the X server is gone.
  ConnectionLostFn connectionLost = nullptr;
};

// Opens the X display named by DISPLAY and checks that it answers; null
// with a reason when it cannot.
std::unique_ptr<Platform> openPlatform(std::string* error, Backends backends);

}  // namespace vantor::x11
