// The element at a point, across applications.

#include "accessibility/commands.h"
#include "accessibility/node.h"
#include "accessibility/readers.h"
#include "display/geometry.h"
#include "text/text.h"

namespace vantor {
namespace {

constexpr int kLabelSearchElements = 6;

// The title (an empty one included) else the description of the element
// or its nearest ancestor that is neither a window nor the application.
void addLabel(AccessibilityService& ax, AXElementRef element, Json& node) {
  for (int examined = 1; element; ++examined) {
    std::string label = axString(ax, element, "AXTitle").value_or(axString(ax, element, "AXDescription").value_or(""));
    const std::string role = axString(ax, element, "AXRole").value_or("");
    if (!label.empty() && role != "AXWindow" && role != "AXApplication") {
      node["label"] = text::clip(label, 200);
      node["labelRole"] = role;
      return;
    }
    if (examined >= kLabelSearchElements) return;
    element = axElement(ax, element, "AXParent");
  }
}

}  // namespace

Json elementAt(Agent& agent, const Json& params) {
  const Point at = point(params);
  if (!agent.platform.permissions().accessibilityTrusted())
    throw HelperError(code::kPermission, "Accessibility permission is off");
  AccessibilityService& ax = agent.platform.accessibility();
  const AXElementRef systemWide = ax.createSystemWide();
  ax.setMessagingTimeout(systemWide, kSystemWideTimeoutSeconds);
  const AXResult hit = ax.elementAtPosition(systemWide, static_cast<float>(at.x), static_cast<float>(at.y));
  const auto* element = hit.ok() ? std::get_if<AXElementRef>(&hit.value.v) : nullptr;
  if (!element || !*element) return Json{{"element", nullptr}};
  Json node = describeElement(agent, *element);
  addLabel(ax, *element, node);
  return Json{{"element", std::move(node)}};
}

Json axAtCommand(Agent& agent, const Json& params, const Job&) { return elementAt(agent, params); }

}  // namespace vantor
