#include "platform/x11/a11y_registry.h"

#include <gio/gio.h>

#include <unistd.h>

namespace vantor::x11 {
namespace {

constexpr int kCallTimeoutMs = 1000;

GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* replyType, bool autoStart) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, dest, path, iface, method, args, G_VARIANT_TYPE(replyType),
                                            autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kCallTimeoutMs, nullptr, &err);
  if (err) g_error_free(err);
  return r;
}

}  // namespace

A11yRegistry::~A11yRegistry() {
  if (a11y_) g_object_unref(a11y_);
  if (session_) g_object_unref(session_);
}

GDBusConnection* A11yRegistry::bus() {
  if (!session_ || g_dbus_connection_is_closed(session_)) {
    if (session_) g_object_unref(session_);
    GError* err = nullptr;
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (err) g_error_free(err);
    if (!session_) return nullptr;
    g_dbus_connection_set_exit_on_close(session_, FALSE);
  }
  // The bus keeps its address while it runs: ask again only once the
  // connection to it has closed.
  if (a11y_ && !g_dbus_connection_is_closed(a11y_)) return a11y_;
  GVariant* reply = call(session_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)", false);
  if (!reply) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  const std::string addr = address ? address : "";
  g_variant_unref(reply);
  if (addr.empty()) return nullptr;
  if (a11y_ && (addr != address_ || g_dbus_connection_is_closed(a11y_))) {
    g_object_unref(a11y_);
    a11y_ = nullptr;
    pidOfName_.clear();
  }
  if (!a11y_) {
    GError* err = nullptr;
    a11y_ = g_dbus_connection_new_for_address_sync(
        addr.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
    if (!a11y_) return nullptr;
    g_dbus_connection_set_exit_on_close(a11y_, FALSE);
    address_ = addr;
  }
  return a11y_;
}

std::vector<pid_t> A11yRegistry::applicationPids() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<pid_t> out;
  GDBusConnection* c = bus();
  if (!c) return out;
  GVariant* reply = call(c, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                         "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))", false);
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  std::vector<std::string> names;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) names.emplace_back(name);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  for (const std::string& n : names) {
    auto it = pidOfName_.find(n);
    if (it == pidOfName_.end()) {
      GVariant* r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str()), "(u)", false);
      if (!r) continue;  // gone since the registry answered
      guint32 pid = 0;
      g_variant_get(r, "(u)", &pid);
      g_variant_unref(r);
      it = pidOfName_.emplace(n, static_cast<pid_t>(pid)).first;
    }
    if (it->second > 0 && it->second != getpid()) out.push_back(it->second);
  }
  return out;
}

}  // namespace vantor::x11
