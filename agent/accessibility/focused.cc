// The focused element, across applications.

#include "accessibility/commands.h"
#include "accessibility/node.h"
#include "accessibility/readers.h"

namespace vantor {

Json focusedElement(Agent& agent) {
  if (!agent.platform.permissions().accessibilityTrusted()) return Json{{"element", nullptr}, {"trusted", false}};
  AccessibilityService& ax = agent.platform.accessibility();
  const AXElementRef systemWide = ax.createSystemWide();
  ax.setMessagingTimeout(systemWide, kSystemWideTimeoutSeconds);
  const AXElementRef element = axElement(ax, systemWide, "AXFocusedUIElement");
  if (!element) return Json{{"element", nullptr}};
  return Json{{"element", describeElement(agent, element)}};
}

Json axFocusedCommand(Agent& agent, const Json&, const Job&) { return focusedElement(agent); }

}  // namespace vantor
