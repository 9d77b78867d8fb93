// Actions on referenced elements.

#include <map>

#include "accessibility/commands.h"
#include "accessibility/node.h"
#include "accessibility/readers.h"
#include "core/params.h"
#include "display/geometry.h"
#include "text/text.h"

namespace vantor {
namespace {

constexpr int64_t kSetValuePauseMicros = 60000;

const std::map<std::string, std::string>& platformActions() {
  static const std::map<std::string, std::string> actions = {
      {"press", "AXPress"},         {"show_menu", "AXShowMenu"}, {"confirm", "AXConfirm"},
      {"pick", "AXPick"},           {"increment", "AXIncrement"}, {"decrement", "AXDecrement"},
      {"raise", "AXRaise"},         {"scroll_to_visible", "AXScrollToVisible"},
  };
  return actions;
}

void refuseOnError(int code, const std::string& action) {
  if (code != axerr::kSuccess)
    throw HelperError(code::kFailed, "the app refused " + action + " (AXError " + std::to_string(code) + ")");
}

bool isSecure(AccessibilityService& ax, const AXElementRef& element) {
  return axString(ax, element, "AXSubrole") == kSecureTextField || axString(ax, element, "AXRole") == kSecureTextField;
}

}  // namespace

Json axAct(Agent& agent, const Json& params, const Job& job) {
  const auto ref = str(params, "ref");
  if (!ref) throw HelperError(code::kBadRequest, "ref is required");
  const AXElementRef element = agent.refs.get(*ref);
  if (!element) throw HelperError(code::kNotFound, "unknown or expired ref " + *ref + ": observe again");
  const auto action = str(params, "action");
  if (!action) throw HelperError(code::kBadRequest, "action is required");

  AccessibilityService& ax = agent.platform.accessibility();
  Json reply{{"ref", *ref}};
  if (const auto frame = axFrame(ax, element)) reply["frame"] = rectJSON(*frame);
  if (*action == "frame") return reply;
  job.check();
  if (agent.dryRun) {
    agent.logLine("dry-run ax_act " + *action + " " + *ref);
    reply["dryRun"] = true;
    return reply;
  }
  if (!agent.platform.permissions().accessibilityTrusted())
    throw HelperError(code::kPermission, "Accessibility permission is off");

  if (const auto it = platformActions().find(*action); it != platformActions().end()) {
    refuseOnError(ax.performAction(element, it->second), *action);
    return reply;
  }
  if (*action == "focus") {
    refuseOnError(ax.setAttributeValue(element, "AXFocused", AXValue{true}), *action);
    return reply;
  }
  if (*action != "set_value") throw HelperError(code::kBadRequest, "unknown action " + *action);

  const Json* value = params.is_object() && params.contains("value") ? &params["value"] : nullptr;
  if (!value || !value->is_string()) throw HelperError(code::kBadRequest, "value is required");
  if (isSecure(ax, element)) throw HelperError(code::kFailed, "password fields are never filled by the agent");
  refuseOnError(ax.setAttributeValue(element, "AXValue", AXValue{value->get<std::string>()}), *action);
  agent.platform.clock().sleepMicros(kSetValuePauseMicros);
  const auto readBack = axString(ax, element, "AXValue");
  reply["readBack"] = readBack ? Json(text::clip(*readBack, 300)) : Json(nullptr);
  return reply;
}

Json axActCommand(Agent& agent, const Json& params, const Job& job) { return axAct(agent, params, job); }

}  // namespace vantor
