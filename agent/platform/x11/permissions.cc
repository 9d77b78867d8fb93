#include "platform/x11/permissions.h"

#include <X11/Xutil.h>

namespace vantor::x11 {
namespace {

constexpr int kCallTimeoutMs = 2000;

GVariant* callBus(GDBusConnection* bus, const char* iface, const char* method, GVariant* args,
                  const GVariantType* replyType, bool autoStart) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.a11y.Bus", "/org/a11y/bus", iface, method, args, replyType,
      autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  if (err) g_error_free(err);
  return reply;
}

}  // namespace

X11Permissions::~X11Permissions() {
  if (a11y_) g_object_unref(a11y_);
  if (session_) g_object_unref(session_);
}

GDBusConnection* X11Permissions::sessionBus() {
  if (session_ && !g_dbus_connection_is_closed(session_)) return session_;
  if (session_) g_object_unref(session_);
  GError* err = nullptr;
  session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  if (session_) g_dbus_connection_set_exit_on_close(session_, FALSE);
  return session_;
}

bool X11Permissions::a11yBusAnswers() {
  GDBusConnection* bus = sessionBus();
  if (!bus) return false;
  GVariant* reply = callBus(bus, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), false);
  if (!reply) return false;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  const std::string addr = address ? address : "";
  g_variant_unref(reply);
  if (addr.empty()) return false;
  if (a11y_ && (addr != a11yAddress_ || g_dbus_connection_is_closed(a11y_))) {
    g_object_unref(a11y_);
    a11y_ = nullptr;
  }
  if (!a11y_) {
    GError* err = nullptr;
    a11y_ = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
    if (!a11y_) return false;
    g_dbus_connection_set_exit_on_close(a11y_, FALSE);
    a11yAddress_ = addr;
  }
  return true;
}

bool X11Permissions::accessibilityTrusted() {
  std::lock_guard<std::mutex> lock(lock_);
  GDBusConnection* bus = sessionBus();
  if (!bus) return false;
  GVariant* reply = callBus(bus, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), false);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return enabled && a11yBusAnswers();
}

bool X11Permissions::requestAccessibility() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    GDBusConnection* bus = sessionBus();
    if (!bus) return false;
    GVariant* reply =
        callBus(bus, "org.freedesktop.DBus.Properties", "Set",
                g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr, true);
    if (reply) g_variant_unref(reply);
  }
  return accessibilityTrusted();
}

bool X11Permissions::screenCaptureAccess() {
  Display* d = c_.display();
  ErrorTrap trap(d);
  XImage* image = XGetImage(d, c_.root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool ok = image != nullptr && !trap.failed();
  if (image) XDestroyImage(image);
  return ok;
}

}  // namespace vantor::x11
