#include "platform/atspi/actions.h"

#include <chrono>
#include <thread>

#include "platform/atspi/attributes.h"
#include "platform/atspi/elements.h"
#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {

namespace {

// How long a focus change is given to show in the element's state.
constexpr auto kFocusSettle = std::chrono::milliseconds(250);

}  // namespace

int performAction(Elements& e, const AXElementRef& element, const std::string& action) {
  Node* n = cast(element);
  if (!n || n->kind != Node::Kind::Element) return axerr::kIllegalArgument;
  e.newEpoch();
  const auto names = e.atspiActions(*n);
  for (size_t i = 0; i < names.size(); ++i) {
    if (atspi::actionName(names[i]) != action) continue;
    const Reply r = e.call(*n, kAction, "DoAction", Args().i(static_cast<int32_t>(i)), "(b)");
    if (!r.ok()) return r.code();
    if (replyBool(r).value_or(false)) return axerr::kSuccess;
    int code = 0;
    const auto s = e.states(*n, &code);
    return !s || has(*s, ATSPI_STATE_DEFUNCT) ? axerr::kInvalidElement : axerr::kCannotComplete;
  }
  // A menu-bar item that only shows its menu (Qt) is pressed by showing it.
  if (action == "AXPress")
    for (size_t i = 0; i < names.size(); ++i)
      if (atspi::actionName(names[i]) == "AXShowMenu") {
        const Reply r = e.call(*n, kAction, "DoAction", Args().i(static_cast<int32_t>(i)), "(b)");
        return r.ok() ? axerr::kSuccess : r.code();
      }
  // Sliders and spin buttons offer no increment action: step their value.
  if ((action == "AXIncrement" || action == "AXDecrement") && (e.ifaces(*n) & kHasValue)) {
    auto read = [&](const char* name) -> std::optional<double> {
      const Reply r = e.property(*n, kValueIface, name);
      return r.ok() ? replyDouble(r) : std::nullopt;
    };
    const auto current = read("CurrentValue");
    if (!current) return axerr::kCannotComplete;
    double step = read("MinimumIncrement").value_or(0);
    if (!(step > 0)) step = 1;
    const double next = *current + (action == "AXIncrement" ? step : -step);
    const Reply r = e.call(*n, kProperties, "Set",
                         propertyArgs(kValueIface, "CurrentValue").v(next), nullptr);
    return r.ok() ? axerr::kSuccess : r.code();
  }
  if (action == "AXScrollToVisible" && (e.ifaces(*n) & kHasComponent)) {
    const Reply r = e.call(*n, kComponent, "ScrollTo", Args().u(ATSPI_SCROLL_ANYWHERE), "(b)");
    return r.ok() ? axerr::kSuccess : r.code();
  }
  int code = 0;
  if (!e.role(*n, &code)) return code ? code : axerr::kInvalidElement;
  return axerr::kActionUnsupported;
}

int setAttributeValue(Elements& e, const AXElementRef& element, const std::string& attribute, const AXValue& value) {
  Node* n = cast(element);
  if (!n || n->kind != Node::Kind::Element) return axerr::kIllegalArgument;
  e.newEpoch();
  auto answer = [&](const Reply& r) {
    if (!r.ok()) return r.code();
    return replyBool(r).value_or(false) ? axerr::kSuccess : axerr::kCannotComplete;
  };
  if (attribute == "AXFocused") {
    if (!(e.ifaces(*n) & kHasComponent)) return axerr::kAttributeUnsupported;
    const int grabbed = answer(e.call(*n, kComponent, "GrabFocus", {}, "(b)"));
    if (grabbed != axerr::kSuccess) return grabbed;
    // GTK reports the focus once the window system's focus event has come
    // back: until then neither the element's state nor a query for the
    // focused element would show what was just done.
    const auto until = std::chrono::steady_clock::now() + kFocusSettle;
    while (std::chrono::steady_clock::now() < until) {
      const auto s = replyStates(e.call(*n, kAccessible, "GetState", {}, "(au)"));
      if (!s || has(*s, ATSPI_STATE_FOCUSED)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return axerr::kSuccess;
  }
  if (attribute != "AXValue") return axerr::kAttributeUnsupported;
  int code = 0;
  const auto r = e.role(*n, &code);
  if (!r) return code;
  if (atspi::isPasswordRole(*r)) return axerr::kAttributeUnsupported;
  const unsigned i = e.ifaces(*n);
  if (const auto* text = std::get_if<std::string>(&value.v); text && (i & kHasEditableText)) {
    if (text->find('\0') != std::string::npos || !dbus_validate_utf8(text->c_str(), nullptr))
      return axerr::kIllegalArgument;
    return answer(e.call(*n, kEditableText, "SetTextContents", Args().s(*text), "(b)"));
  }
  if (const auto* d = std::get_if<double>(&value.v); d && (i & kHasValue)) {
    const Reply set = e.call(*n, kProperties, "Set",
                           propertyArgs(kValueIface, "CurrentValue").v(*d), nullptr);
    return set.ok() ? axerr::kSuccess : set.code();
  }
  return axerr::kAttributeUnsupported;
}

}  // namespace vantor::atspi
