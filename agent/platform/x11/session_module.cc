// The desktop session as a module of its own: GLib, GIO and D-Bus are
// loaded only by the first command that needs them.
#include <unistd.h>

#include "core/shutdown.h"
#include "platform/modules/entries.h"

namespace {

void (*hostConnectionLost)(const std::string&) = nullptr;

}  // namespace

namespace vantor {

// The module's copy of the core is not the agent's: a lost bus goes to the
// agent's own handler, which answers its pending requests.
void connectionLost(const std::string& message) {
  if (hostConnectionLost) hostConnectionLost(message);
  _exit(1);
}

}  // namespace vantor

VANTOR_MODULE_ENTRY vantor::x11::Session* vantor_session(void (*connectionLost)(const std::string&)) {
  hostConnectionLost = connectionLost;
  return vantor::x11::openSession().release();
}
