#include "platform/x11/x11_platform.h"

#include <time.h>

#include <chrono>

#include "core/errors.h"
#include "platform/x11/capture.h"
#include "platform/x11/connection.h"
#include "platform/x11/displays.h"
#include "platform/x11/events.h"
#include "platform/x11/permissions.h"
#include "platform/x11/accessibility_geometry.h"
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
  X11Platform(std::unique_ptr<Connection> c, Backends backends)
      : connection_(std::move(c)),
        makeRecognizer_(std::move(backends.recognizer)),
        session_(std::move(backends.session)),
        permissions_(*connection_, session_),
        events_(*connection_),
        displays_(*connection_),
        topLevels_(*connection_),
        appModel_(topLevels_, session_),
        windows_(*connection_, appModel_),
        workspace_(appModel_) {}

  Clock& clock() override { return clock_; }
  PermissionService& permissions() override { return permissions_; }
  EventService& events() override { return events_; }
  DisplayService& displays() override { return displays_; }
  WindowService& windows() override { return windows_; }
  WorkspaceService& workspace() override { return workspace_; }
  // Opened by the first command that needs it, on the work queue.
  AccessibilityService& accessibility() override {
    if (!accessibility_)
      accessibility_ = session_.get().openAccessibility(accessibilityGeometry(*connection_, topLevels_));
    return *accessibility_;
  }
  // Its thread starts with the first screenshot, not with every command.
  CaptureService& capture() override {
    if (!capture_) capture_ = std::make_unique<X11Capture>(*connection_);
    return *capture_;
  }
  TextRecognizer& textRecognizer() override {
    if (!recognizer_ && makeRecognizer_) recognizer_ = makeRecognizer_();
    if (!recognizer_) unavailable("text recognition");
    return *recognizer_;
  }

 private:
  std::unique_ptr<Connection> connection_;
  RecognizerFactory makeRecognizer_;
  std::unique_ptr<TextRecognizer> recognizer_;
  session::LazySession session_;
  std::unique_ptr<X11Capture> capture_;
  SteadyClock clock_;
  X11Permissions permissions_;
  XTestEvents events_;
  RandrDisplays displays_;
  TopLevels topLevels_;
  AppModel appModel_;
  X11Windows windows_;
  X11Workspace workspace_;
  std::unique_ptr<AccessibilityService> accessibility_;
};

}  // namespace

std::unique_ptr<Platform> openPlatform(std::string* error, Backends backends) {
  setConnectionLost(backends.connectionLost);
  auto connection = std::make_unique<Connection>();
  if (!connection->check(error)) return nullptr;
  return std::make_unique<X11Platform>(std::move(connection), std::move(backends));
}

}  // namespace vantor::x11
