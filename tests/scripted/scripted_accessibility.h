#pragma once
// A scripted accessibility tree: elements with attribute values (or
// failure codes) set up by the test, and applications found by pid.

#include <sys/types.h>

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
  pid_t pid = 0;

  ScriptedElement& set(const std::string& name, AXValue value) {
    attributes[name] = AXResult{axerr::kSuccess, std::move(value)};
    return *this;
  }
  ScriptedElement& fail(const std::string& name, int code) {
    attributes[name] = AXResult{code, {}};
    return *this;
  }
};

class ScriptedAccessibility : public AccessibilityService {
 public:
  // The application element of pid, created on first use.
  std::shared_ptr<ScriptedElement> app(pid_t pid);
  // A fresh element of pid, not yet attached anywhere.
  std::shared_ptr<ScriptedElement> element(pid_t pid = 0);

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

  // Record.
  std::vector<std::pair<pid_t, float>> timeoutsSet;  // application pid, seconds
  std::vector<std::string> attributesRead;

 private:
  std::map<pid_t, std::shared_ptr<ScriptedElement>> apps_;
};

}  // namespace vantor::testing
