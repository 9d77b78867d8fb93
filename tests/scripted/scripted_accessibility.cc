#include "scripted/scripted_accessibility.h"

namespace vantor::testing {

std::shared_ptr<ScriptedElement> ScriptedAccessibility::app(pid_t pid) {
  auto& a = apps_[pid];
  if (!a) a = element(pid);
  return a;
}

std::shared_ptr<ScriptedElement> ScriptedAccessibility::element(pid_t pid) {
  auto e = std::make_shared<ScriptedElement>();
  e->pid = pid;
  return e;
}

AXElementRef ScriptedAccessibility::createApplication(pid_t pid) { return app(pid); }

AXElementRef ScriptedAccessibility::createSystemWide() { return element(0); }

void ScriptedAccessibility::setMessagingTimeout(const AXElementRef& element, float seconds) {
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  timeoutsSet.push_back({e ? e->pid : 0, seconds});
}

AXResult ScriptedAccessibility::copyAttributeValue(const AXElementRef& element, const std::string& attribute) {
  attributesRead.push_back(attribute);
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return {axerr::kInvalidElement, {}};
  const auto it = e->attributes.find(attribute);
  if (it == e->attributes.end()) return {axerr::kAttributeUnsupported, {}};
  return it->second;
}

std::vector<AXValue> ScriptedAccessibility::copyMultipleAttributeValues(const AXElementRef& element,
                                                                        const std::vector<std::string>& attributes) {
  std::vector<AXValue> out;
  for (const auto& a : attributes) {
    AXResult r = copyAttributeValue(element, a);
    out.push_back(r.ok() ? r.value : AXValue{AXErrorValue{r.code}});
  }
  return out;
}

std::optional<std::vector<std::string>> ScriptedAccessibility::copyActionNames(const AXElementRef& element) {
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return std::nullopt;
  return e->actions;
}

AXResult ScriptedAccessibility::elementAtPosition(const AXElementRef&, float, float) {
  return {axerr::kNoValue, {}};
}

std::optional<pid_t> ScriptedAccessibility::pid(const AXElementRef& element) {
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return std::nullopt;
  return e->pid;
}

int ScriptedAccessibility::performAction(const AXElementRef&, const std::string&) { return axerr::kCannotComplete; }

int ScriptedAccessibility::setAttributeValue(const AXElementRef&, const std::string&, const AXValue&) {
  return axerr::kCannotComplete;
}

}  // namespace vantor::testing
