#pragma once
// The accessibility service over AT-SPI2 (libatspi).
//
// Provided so far: application elements by pid, the system-wide element,
// the messaging timeout, element pids, and the attributes AXTitle,
// AXDescription, AXPosition, AXSize (screen extents in global points),
// AXChildren, AXWindows and, on applications, AXFocusedWindow: the
// application's window with the ACTIVE state, else its first showing
// window. Other attributes answer -25205; element at a position, action
// names, actions and attribute writes answer -25204 until the commands
// that use them are built.
//
// libatspi is not thread-safe: call from the work queue only. An
// application's cached data is dropped when its element is created, since
// no main loop here keeps libatspi's cache current between commands.
// (Turning the cache off instead deadlocks libatspi: its own event
// handlers then make calls from inside a dispatch.)

#include <mutex>

#include "platform/accessibility.h"
#include "platform/x11/connection.h"

namespace vantor::x11 {

class AtspiAccessibility : public AccessibilityService {
 public:
  explicit AtspiAccessibility(Connection& c) : c_(c) {}
  AXElementRef createApplication(pid_t pid) override;
  AXElementRef createSystemWide() override;
  void setMessagingTimeout(const AXElementRef& element, float seconds) override;
  AXResult copyAttributeValue(const AXElementRef& element, const std::string& attribute) override;
  std::vector<AXValue> copyMultipleAttributeValues(const AXElementRef& element,
                                                   const std::vector<std::string>& attributes) override;
  std::optional<std::vector<std::string>> copyActionNames(const AXElementRef& element) override;
  AXResult elementAtPosition(const AXElementRef& systemWide, float x, float y) override;
  std::optional<pid_t> pid(const AXElementRef& element) override;
  int performAction(const AXElementRef& element, const std::string& action) override;
  int setAttributeValue(const AXElementRef& element, const std::string& attribute, const AXValue& value) override;

 private:
  bool ready();
  Connection& c_;
  std::once_flag init_;
  bool ready_ = false;
};

}  // namespace vantor::x11
