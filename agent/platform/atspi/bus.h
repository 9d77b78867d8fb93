#pragma once
// The session bus and the accessibility bus it announces, connected on
// first use and again once a connection has closed; each connection is this
// object's own. Connecting and every call have a deadline. Not thread-safe:
// the owner serialises its calls.

#include <cstdint>
#include <string>

#include "platform/connection_lost.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;

namespace vantor::atspi {

// Where a lost session bus is reported; set before the first connection.
void setSessionLost(ConnectionLostFn handler);

class A11yBus {
 public:
  A11yBus() = default;
  A11yBus(const A11yBus&) = delete;
  A11yBus& operator=(const A11yBus&) = delete;
  ~A11yBus();

  // Null when there is no session bus.
  GDBusConnection* session();
  // Null when the accessibility bus is not running; never starts it.
  GDBusConnection* a11y();
  // Changes whenever a11y() connects anew, so callers can drop what they
  // cached about the bus before.
  uint64_t generation() const { return generation_; }

  // A synchronous call with a time limit; null on any failure. autoStart
  // lets D-Bus activation start the destination.
  static GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                        const char* method, GVariant* args, const GVariantType* replyType, bool autoStart);

 private:
  GDBusConnection* session_ = nullptr;
  GDBusConnection* a11y_ = nullptr;
  uint64_t generation_ = 0;
};

}  // namespace vantor::atspi
