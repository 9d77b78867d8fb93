#include "platform/atspi/registry.h"

#include <unistd.h>

namespace vantor::atspi {

std::vector<pid_t> A11yRegistry::applicationPids() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<pid_t> out;
  DBusConnection* c = bus_.a11y();
  if (!c) return out;
  if (bus_.generation() != generation_) {
    pidOfName_.clear();
    generation_ = bus_.generation();
  }
  const auto names = replyReferences(A11yBus::call(c, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                   "org.a11y.atspi.Accessible", "GetChildren", {}, "(a(so))", false));
  if (!names) return out;
  for (const auto& [name, path] : *names) {
    auto it = pidOfName_.find(name);
    if (it == pidOfName_.end()) {
      const auto pid = replyNumber(A11yBus::call(c, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                 "GetConnectionUnixProcessID", Args().s(name), "(u)", false));
      if (!pid) continue;  // gone since the registry answered
      it = pidOfName_.emplace(name, static_cast<pid_t>(*pid)).first;
    }
    if (it->second > 0 && it->second != getpid()) out.push_back(it->second);
  }
  return out;
}

}  // namespace vantor::atspi
