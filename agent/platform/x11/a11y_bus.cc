#include "platform/x11/a11y_bus.h"

#include <gio/gio.h>

namespace vantor::x11 {
namespace {

constexpr int kCallTimeoutMs = 1000;

}  // namespace

A11yBus::~A11yBus() {
  if (a11y_) g_object_unref(a11y_);
  if (session_) g_object_unref(session_);
}

GVariant* A11yBus::call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                        const char* method, GVariant* args, const GVariantType* replyType, bool autoStart) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, dest, path, iface, method, args, replyType,
      autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  if (err) g_error_free(err);
  return reply;
}

GDBusConnection* A11yBus::session() {
  if (session_ && !g_dbus_connection_is_closed(session_)) return session_;
  if (session_) g_object_unref(session_);
  GError* err = nullptr;
  session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  if (session_) g_dbus_connection_set_exit_on_close(session_, FALSE);
  return session_;
}

GDBusConnection* A11yBus::a11y() {
  // The bus keeps its address while it runs: ask again only once the
  // connection to it has closed.
  if (a11y_ && !g_dbus_connection_is_closed(a11y_)) return a11y_;
  if (a11y_) {
    g_object_unref(a11y_);
    a11y_ = nullptr;
  }
  GDBusConnection* s = session();
  if (!s) return nullptr;
  GVariant* reply =
      call(s, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), false);
  if (!reply) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  const std::string addr = address ? address : "";
  g_variant_unref(reply);
  if (addr.empty()) return nullptr;
  GError* err = nullptr;
  a11y_ = g_dbus_connection_new_for_address_sync(
      addr.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (err) g_error_free(err);
  if (!a11y_) return nullptr;
  g_dbus_connection_set_exit_on_close(a11y_, FALSE);
  ++generation_;
  return a11y_;
}

}  // namespace vantor::x11
