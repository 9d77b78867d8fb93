#include "platform/atspi/registry.h"

#include <gio/gio.h>

#include <unistd.h>

namespace vantor::atspi {

std::vector<pid_t> A11yRegistry::applicationPids() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<pid_t> out;
  GDBusConnection* c = bus_.a11y();
  if (!c) return out;
  if (bus_.generation() != generation_) {
    pidOfName_.clear();
    generation_ = bus_.generation();
  }
  GVariant* reply = A11yBus::call(c, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                  "org.a11y.atspi.Accessible", "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"), false);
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
      GVariant* r = A11yBus::call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str()), G_VARIANT_TYPE("(u)"),
                                  false);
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

}  // namespace vantor::atspi
