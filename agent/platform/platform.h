#pragma once
// One object that owns a backend's services, one interface per concern.
// The core reaches the desktop only through these.

#include "platform/accessibility.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/displays.h"
#include "platform/events.h"
#include "platform/permissions.h"
#include "platform/text_recognizer.h"
#include "platform/windows.h"
#include "platform/workspace.h"

namespace vantor {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Clock& clock() = 0;
  virtual PermissionService& permissions() = 0;
  virtual EventService& events() = 0;
  virtual DisplayService& displays() = 0;
  virtual WindowService& windows() = 0;
  virtual WorkspaceService& workspace() = 0;
  virtual AccessibilityService& accessibility() = 0;
  virtual CaptureService& capture() = 0;
  virtual TextRecognizer& textRecognizer() = 0;
};

}  // namespace vantor
