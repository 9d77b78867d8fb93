#include "platform/x11/permissions.h"

#include <gio/gio.h>

namespace vantor::x11 {

bool X11Permissions::accessibilityTrusted() {
  std::lock_guard<std::mutex> lock(lock_);
  GDBusConnection* session = bus_.session();
  if (!session) return false;
  // Asked without starting anything: a query never changes the desktop.
  GVariant* reply = A11yBus::call(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"), false);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool enabled = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return enabled && bus_.a11y() != nullptr;
}

bool X11Permissions::requestAccessibility() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    GDBusConnection* session = bus_.session();
    if (!session) return false;
    GVariant* reply = A11yBus::call(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr, true);
    if (reply) g_variant_unref(reply);
  }
  return accessibilityTrusted();
}

bool X11Permissions::screenCaptureAccess() {
  Link& l = c_.here();
  xcb_generic_error_t* error = nullptr;
  auto image = l.reply<xcb_get_image_reply_t>(
      xcb_get_image(l.xcb(), XCB_IMAGE_FORMAT_Z_PIXMAP, l.root(), 0, 0, 1, 1, ~0u), &error);
  std::free(error);
  return image != nullptr;
}

}  // namespace vantor::x11
