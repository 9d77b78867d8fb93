#include "platform/session/root.h"

#include "platform/modules/factories.h"
#include "platform/x11/x11_platform.h"

namespace vantor::session {

std::unique_ptr<Platform> openPlatform(std::string* error, ConnectionLostFn connectionLost) {
  return x11::openPlatform(error, {[] { return modules::makeTesseractRecognizer(); },
                                   [connectionLost] { return modules::openSession(connectionLost); }, connectionLost});
}

}  // namespace vantor::session
