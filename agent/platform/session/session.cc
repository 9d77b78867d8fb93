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
    GDBusConnection* session = bus_.session();
    if (!session) return false;
    GVariant* reply = atspi::A11yBus::call(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr, true);
    if (reply) g_variant_unref(reply);
    return enabled();
  }

  std::unique_ptr<AccessibilityService> openAccessibility(atspi::DesktopGeometry geometry) override {
    return atspi::openAtspiAccessibility(std::move(geometry));
  }

 private:
  bool enabled() {  // lock_ held
    GDBusConnection* session = bus_.session();
    if (!session) return false;
    // Asked without starting anything: a query never changes the desktop.
    GVariant* reply = atspi::A11yBus::call(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                    G_VARIANT_TYPE("(v)"), false);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool on = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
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
