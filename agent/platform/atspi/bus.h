#pragma once
// The session bus and the accessibility bus it announces, connected with
// libdbus on first use and again once a connection has closed; each
// connection is this object's own. Connecting and every call have a
// deadline. Not thread-safe: the owner serialises its calls.

#include <dbus/dbus.h>

#include <cstdint>

#include "platform/atspi/message.h"
#include "platform/connection_lost.h"

namespace vantor::atspi {

// Where a lost session bus is reported; set before the first connection.
void setSessionLost(ConnectionLostFn handler);

// A private connection to a message bus at address, registered with it
// (its Hello answered) within timeoutMs; null on any failure.
DBusConnection* connectToBus(const char* address, int timeoutMs);
// Authenticates a new connection within timeoutMs. A blocking call waits
// for authentication without a deadline, whatever timeout it is given, so
// a peer that accepts and never answers would hold its caller for good.
bool authenticate(DBusConnection* c, int timeoutMs);

class A11yBus {
 public:
  A11yBus() = default;
  A11yBus(const A11yBus&) = delete;
  A11yBus& operator=(const A11yBus&) = delete;
  ~A11yBus();

  // Null when there is no session bus.
  DBusConnection* session();
  // Null when the accessibility bus is not running; never starts it.
  DBusConnection* a11y();
  // Changes whenever a11y() connects anew, so callers can drop what they
  // cached about the bus before.
  uint64_t generation() const { return generation_; }

  // A synchronous call with a time limit; failed (code -25200) on any
  // failure, or when the reply's signature is not replyType's (as "(s)";
  // null takes any). autoStart lets D-Bus activation start the
  // destination.
  static Reply call(DBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                    const Args& args, const char* replyType, bool autoStart);

 private:
  DBusConnection* session_ = nullptr;
  DBusConnection* a11y_ = nullptr;
  uint64_t generation_ = 0;
};

}  // namespace vantor::atspi
