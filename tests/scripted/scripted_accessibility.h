#pragma once
// A scripted accessibility tree: elements with attribute values (or
// failure codes) set up by the test, and applications found by pid.
// Records timeouts, reads, actions and writes.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace vantor::testing {

class ScriptedElement : public AXElement {
 public:
  // An attribute missing from the map fails with kAttributeUnsupported.
  std::map<std::string, AXResult> attributes;
  std::vector<std::string> actions;
  // AXChildren and AXParent, unless the map sets them. The parent is weak,
  // so a tree does not keep itself alive.
  std::vector<AXElementRef> children;
  std::weak_ptr<AXElement> parent;
  pid_t pid = 0;
  // Answered by performAction and setAttributeValue (the write still
  // happens only on success).
  int actionResult = axerr::kSuccess;
  // Applied to texts written to AXValue, as an application that
  // normalises its input does.
  std::function<std::string(const std::string&)> normalise;

  ScriptedElement& set(const std::string& name, AXValue value) {
    attributes[name] = AXResult{axerr::kSuccess, std::move(value)};
    return *this;
  }
  ScriptedElement& fail(const std::string& name, int code) {
    attributes[name] = AXResult{code, {}};
    return *this;
  }
  ScriptedElement& frame(double x, double y, double w, double h) {
    set("AXPosition", {Point{x, y}});
    return set("AXSize", {Size{w, h}});
  }
};

class ScriptedAccessibility : public AccessibilityService {
 public:
  // The application element of pid, created on first use.
  std::shared_ptr<ScriptedElement> app(pid_t pid);
  // A fresh element of pid, not yet attached anywhere.
  std::shared_ptr<ScriptedElement> element(pid_t pid = 0);
  // A fresh element with a role (and a title when non-empty) appended to
  // the parent's AXChildren, with AXParent pointing back.
  std::shared_ptr<ScriptedElement> child(const std::shared_ptr<ScriptedElement>& parent, const std::string& role,
                                         const std::string& title = "");
  // The one system-wide element (AXFocusedUIElement lives here).
  std::shared_ptr<ScriptedElement> systemWide();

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

  // What elementAtPosition answers; null answers kNoValue.
  std::function<AXElementRef(float x, float y)> hitTest;
  // Runs before every read (to advance a clock, as a slow application).
  std::function<void()> onRead;
  // An element that answers nothing to a batch read.
  AXElementRef batchFails;

  // Record.
  std::vector<std::pair<pid_t, float>> timeoutsSet;  // application pid, seconds
  std::vector<std::string> attributesRead;
  std::vector<std::string> performed;  // "action" or "set Attribute"

 private:
  std::map<pid_t, std::shared_ptr<ScriptedElement>> apps_;
  std::shared_ptr<ScriptedElement> systemWide_;
};

}  // namespace vantor::testing
