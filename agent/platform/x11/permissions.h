#pragma once
// What X11 and the accessibility bus allow. X11 has no per-process
// consent, so each answer reports what actually holds:
// accessibility - the AT-SPI bus answers and accessibility is enabled;
// postEvents - the XTest extension is present;
// screenRecording - the root window can be read.

#include <atomic>

#include "platform/permissions.h"
#include "platform/x11/connection.h"
#include "platform/session/session.h"

namespace vantor::x11 {

class X11Permissions : public PermissionService {
 public:
  X11Permissions(Connection& c, session::LazySession& session) : c_(c), session_(session) {}
  bool accessibilityTrusted() override;
  // Turns accessibility on for the session (org.a11y.Status IsEnabled),
  // which starts the registry, then reports whether it holds.
  bool requestAccessibility() override;
  bool screenCaptureAccess() override;
  // Nothing to ask on X11: reading the root is allowed or it is not.
  bool requestScreenCaptureAccess() override { return screenCaptureAccess(); }
  bool postEventAccess() override { return c_.hasXTest(); }

 private:
  Connection& c_;
  session::LazySession& session_;
  std::atomic<bool> screenCaptureAllowed_{false};
};

}  // namespace vantor::x11
