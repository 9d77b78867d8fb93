#include "platform/session/session.h"

#include <gio/gio.h>

#include "platform/atspi/bus.h"
#include "platform/atspi/registry.h"
#include "platform/atspi/accessibility.h"

namespace vantor::session {
namespace {

class GlibSession : public Session {
 public:
  std::vector<pid_t> applicationPids() override { return registry_.applicationPids(); }

  std::shared_ptr<const std::vector<DesktopEntry>> desktopEntries() override { return entries_.all(); }
  std::optional<DesktopEntry> loadDesktopEntry(const std::string& path) override { return DesktopEntries::load(path); }
  std::vector<std::string> launchArguments(const DesktopEntry& entry) override {
    return DesktopEntries::launchArguments(entry);
  }

  std::optional<std::string> findProgram(const std::string& name) override {
    std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path(name.c_str()), &g_free);
    if (!found) return std::nullopt;
    return std::string(found.get());
  }

  bool accessibilityEnabled() override {
    std::lock_guard<std::mutex> lock(lock_);
    return enabled();
  }

  bool enableAccessibility() override {
    std::lock_guard<std::mutex> lock(lock_);
    DBusConnection* session = bus_.session();
    if (!session) return false;
    atspi::A11yBus::call(session, "org.a11y.Bus", "/org/a11y/bus", DBUS_INTERFACE_PROPERTIES, "Set",
                         atspi::Args().s("org.a11y.Status").s("IsEnabled").v(true), nullptr, true);
    return enabled();
  }

  std::unique_ptr<AccessibilityService> openAccessibility(atspi::DesktopGeometry geometry) override {
    return atspi::openAtspiAccessibility(std::move(geometry));
  }

 private:
  bool enabled() {  // lock_ held
    DBusConnection* session = bus_.session();
    if (!session) return false;
    // Asked without starting anything: a query never changes the desktop.
    const bool on = atspi::replyBool(atspi::A11yBus::call(session, "org.a11y.Bus", "/org/a11y/bus",
                                                          DBUS_INTERFACE_PROPERTIES, "Get",
                                                          atspi::Args().s("org.a11y.Status").s("IsEnabled"), "(v)",
                                                          false))
                        .value_or(false);
    return on && bus_.a11y() != nullptr;
  }

  atspi::A11yRegistry registry_;
  DesktopEntries entries_;
  std::mutex lock_;  // guards bus_
  atspi::A11yBus bus_;
};

}  // namespace

std::unique_ptr<Session> openSession(ConnectionLostFn connectionLost) {
  atspi::setSessionLost(connectionLost);
  return std::make_unique<GlibSession>();
}

}  // namespace vantor::session
