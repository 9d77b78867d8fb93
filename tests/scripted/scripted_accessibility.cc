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

std::shared_ptr<ScriptedElement> ScriptedAccessibility::child(const std::shared_ptr<ScriptedElement>& parent,
                                                              const std::string& role, const std::string& title) {
  auto e = element(parent->pid);
  e->set("AXRole", {role});
  if (!title.empty()) e->set("AXTitle", {title});
  e->parent = parent;
  parent->children.push_back(e);
  return e;
}

std::shared_ptr<ScriptedElement> ScriptedAccessibility::systemWide() {
  if (!systemWide_) systemWide_ = element(0);
  return systemWide_;
}

AXElementRef ScriptedAccessibility::createApplication(pid_t pid) { return app(pid); }

AXElementRef ScriptedAccessibility::createSystemWide() { return systemWide(); }

void ScriptedAccessibility::setMessagingTimeout(const AXElementRef& element, float seconds) {
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  timeoutsSet.push_back({e ? e->pid : 0, seconds});
}

AXResult ScriptedAccessibility::copyAttributeValue(const AXElementRef& element, const std::string& attribute) {
  if (onRead) onRead();
  attributesRead.push_back(attribute);
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return {axerr::kInvalidElement, {}};
  const auto it = e->attributes.find(attribute);
  if (it == e->attributes.end() && attribute == "AXChildren" && !e->children.empty()) {
    AXResult r;
    r.value.v = AXList(e->children.size());
    for (size_t i = 0; i < e->children.size(); ++i) std::get<AXList>(r.value.v)[i].v = e->children[i];
    return r;
  }
  if (it == e->attributes.end() && attribute == "AXParent")
    if (AXElementRef parent = e->parent.lock()) return {axerr::kSuccess, {parent}};
  if (it == e->attributes.end()) return {axerr::kAttributeUnsupported, {}};
  return it->second;
}

std::vector<AXValue> ScriptedAccessibility::copyMultipleAttributeValues(const AXElementRef& element,
                                                                        const std::vector<std::string>& attributes) {
  if (element == batchFails) return {};
  std::vector<AXValue> out;
  for (const auto& a : attributes) {
    AXResult r = copyAttributeValue(element, a);
    out.push_back(r.ok() ? r.value : AXValue{AXErrorValue{r.code}});
  }
  return out;
}

std::optional<std::vector<std::string>> ScriptedAccessibility::copyActionNames(const AXElementRef& element) {
  if (onRead) onRead();
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return std::nullopt;
  return e->actions;
}

AXResult ScriptedAccessibility::elementAtPosition(const AXElementRef&, float x, float y) {
  AXElementRef hit = hitTest ? hitTest(x, y) : nullptr;
  if (!hit) return {axerr::kNoValue, {}};
  return {axerr::kSuccess, {hit}};
}

std::optional<pid_t> ScriptedAccessibility::pid(const AXElementRef& element) {
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return std::nullopt;
  return e->pid;
}

int ScriptedAccessibility::performAction(const AXElementRef& element, const std::string& action) {
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return axerr::kInvalidElement;
  performed.push_back(action);
  return e->actionResult;
}

int ScriptedAccessibility::setAttributeValue(const AXElementRef& element, const std::string& attribute,
                                             const AXValue& value) {
  auto* e = dynamic_cast<ScriptedElement*>(element.get());
  if (!e) return axerr::kInvalidElement;
  performed.push_back("set " + attribute);
  if (e->actionResult != axerr::kSuccess) return e->actionResult;
  AXValue stored = value;
  if (const auto* s = std::get_if<std::string>(&value.v); s && e->normalise) stored.v = e->normalise(*s);
  e->set(attribute, stored);
  return axerr::kSuccess;
}

}  // namespace vantor::testing
