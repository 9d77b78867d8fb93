#include "platform/x11/x11_platform.h"

#include <time.h>

#include <chrono>

#include "core/errors.h"
#include "platform/x11/connection.h"
#include "platform/x11/displays.h"
#include "platform/x11/events.h"
#include "platform/x11/permissions.h"
#include "platform/x11/accessibility.h"
#include "platform/x11/app_model.h"
#include "platform/x11/toplevels.h"
#include "platform/x11/windows.h"
#include "platform/x11/workspace.h"

namespace vantor::x11 {
namespace {

class SteadyClock : public Clock {
 public:
  int64_t nowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepMicros(int64_t micros) override {
    if (micros <= 0) return;
    timespec ts{static_cast<time_t>(micros / 1000000), static_cast<long>((micros % 1000000) * 1000)};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
};

[[noreturn]] void unavailable(const char* service) {
  throw HelperError(code::kFailed, std::string(service) + " is not available on this desktop");
}

class X11Platform : public Platform {
 public:
  explicit X11Platform(std::unique_ptr<Connection> c)
      : connection_(std::move(c)),
        permissions_(*connection_),
        events_(*connection_),
        displays_(*connection_),
        topLevels_(*connection_),
        appModel_(topLevels_, registry_),
        windows_(*connection_, appModel_),
        workspace_(appModel_),
        accessibility_(*connection_) {}

  Clock& clock() override { return clock_; }
  PermissionService& permissions() override { return permissions_; }
  EventService& events() override { return events_; }
  DisplayService& displays() override { return displays_; }
  WindowService& windows() override { return windows_; }
  WorkspaceService& workspace() override { return workspace_; }
  AccessibilityService& accessibility() override { return accessibility_; }
  CaptureService& capture() override { unavailable("screen capture"); }
  TextRecognizer& textRecognizer() override { unavailable("text recognition"); }

 private:
  std::unique_ptr<Connection> connection_;
  SteadyClock clock_;
  X11Permissions permissions_;
  XTestEvents events_;
  RandrDisplays displays_;
  TopLevels topLevels_;
  A11yRegistry registry_;
  AppModel appModel_;
  X11Windows windows_;
  X11Workspace workspace_;
  AtspiAccessibility accessibility_;
};

}  // namespace

std::unique_ptr<Platform> openPlatform(std::string* error) {
  auto connection = std::make_unique<Connection>();
  if (!connection->check(error)) return nullptr;
  return std::make_unique<X11Platform>(std::move(connection));
}

}  // namespace vantor::x11
