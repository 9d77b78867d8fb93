// The desktop session as a module of its own: GLib, GIO and libdbus are
// loaded only by the first command that needs them.
#include "platform/modules/entries.h"

VANTOR_MODULE_ENTRY vantor::session::Session* vantor_session(vantor::ConnectionLostFn connectionLost) {
  return vantor::session::openSession(connectionLost).release();
}
