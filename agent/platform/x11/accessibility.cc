#include "platform/x11/accessibility.h"

#include <atspi/atspi.h>

#include <cmath>

namespace vantor::x11 {
namespace {

class AtspiElement : public AXElement {
 public:
  enum class Kind { Application, SystemWide, Node };
  AtspiElement(AtspiAccessible* a, pid_t p, Kind k) : acc(a), pid(p), kind(k) {}
  ~AtspiElement() override {
    if (acc) g_object_unref(acc);
  }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;
  AtspiAccessible* acc;  // owned reference; null for an application that is not on the bus
  pid_t pid;
  Kind kind;
};

AtspiElement* cast(const AXElementRef& e) { return dynamic_cast<AtspiElement*>(e.get()); }

// A call that failed because the object is gone reads as an invalid
// element; every failure is reported, none is fatal.
int codeOf(GError* err) {
  if (!err) return axerr::kSuccess;
  g_error_free(err);
  return axerr::kInvalidElement;
}

AXElementRef node(AtspiAccessible* acc, pid_t pid) {
  return std::make_shared<AtspiElement>(acc, pid, AtspiElement::Kind::Node);
}

bool isWindowRole(AtspiRole role) {
  return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
         role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER || role == ATSPI_ROLE_COLOR_CHOOSER;
}

// The windows among an application's children, each with whether it is
// active and whether it is showing.
struct WindowChild {
  AtspiAccessible* acc;
  bool active;
  bool showing;
};

std::vector<WindowChild> windowChildren(AtspiAccessible* app, int* code) {
  std::vector<WindowChild> out;
  GError* err = nullptr;
  const gint n = atspi_accessible_get_child_count(app, &err);
  if (err) {
    *code = codeOf(err);
    return out;
  }
  for (gint i = 0; i < n; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(app, i, &err);
    if (err || !child) {
      g_clear_error(&err);
      continue;
    }
    const AtspiRole role = atspi_accessible_get_role(child, &err);
    if (err || !isWindowRole(role)) {
      g_clear_error(&err);
      g_object_unref(child);
      continue;
    }
    AtspiStateSet* states = atspi_accessible_get_state_set(child);
    const bool active = states && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
    const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    if (states) g_object_unref(states);
    out.push_back({child, active, showing});
  }
  return out;
}

}  // namespace

bool AtspiAccessibility::ready() {
  std::call_once(init_, [this] {
    const int r = atspi_init();
    ready_ = r == 0 || r == 1;  // 1: already initialised
  });
  return ready_;
}

AXElementRef AtspiAccessibility::createApplication(pid_t pid) {
  AtspiAccessible* found = nullptr;
  if (ready()) {
    if (AtspiAccessible* desktop = atspi_get_desktop(0)) {
      GError* err = nullptr;
      const gint n = atspi_accessible_get_child_count(desktop, &err);
      g_clear_error(&err);
      for (gint i = 0; i < n && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &err);
        if (err || !app) {
          g_clear_error(&err);
          continue;
        }
        const guint p = atspi_accessible_get_process_id(app, &err);
        if (!err && static_cast<pid_t>(p) == pid) {
          // No main loop runs here to keep libatspi's cache in step with
          // the application between commands: start each from fresh.
          atspi_accessible_clear_cache(app);
          found = app;
        }
        else
          g_object_unref(app);
        g_clear_error(&err);
      }
      g_object_unref(desktop);
    }
  }
  return std::make_shared<AtspiElement>(found, pid, AtspiElement::Kind::Application);
}

AXElementRef AtspiAccessibility::createSystemWide() {
  AtspiAccessible* desktop = ready() ? atspi_get_desktop(0) : nullptr;
  return std::make_shared<AtspiElement>(desktop, 0, AtspiElement::Kind::SystemWide);
}

void AtspiAccessibility::setMessagingTimeout(const AXElementRef&, float seconds) {
  if (!ready() || !(seconds > 0)) return;
  // libatspi has one timeout for every call, not one per element.
  const double ms = std::min(3600000.0, std::ceil(static_cast<double>(seconds) * 1000));
  atspi_set_timeout(static_cast<gint>(ms), static_cast<gint>(ms));
}

AXResult AtspiAccessibility::copyAttributeValue(const AXElementRef& element, const std::string& attribute) {
  AtspiElement* e = cast(element);
  if (!e || !e->acc || !ready()) return {axerr::kInvalidElement, {}};
  AtspiAccessible* acc = e->acc;
  GError* err = nullptr;

  if (attribute == "AXTitle" || attribute == "AXDescription") {
    gchar* text = attribute == "AXTitle" ? atspi_accessible_get_name(acc, &err)
                                         : atspi_accessible_get_description(acc, &err);
    if (err) return {codeOf(err), {}};
    std::string value = text ? text : "";
    g_free(text);
    return {axerr::kSuccess, {value}};
  }
  if (attribute == "AXPosition" || attribute == "AXSize") {
    AtspiComponent* component = atspi_accessible_get_component_iface(acc);
    if (!component) return {axerr::kAttributeUnsupported, {}};
    AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &err);
    g_object_unref(component);
    if (err || !r) {
      if (r) g_free(r);
      return {err ? codeOf(err) : axerr::kNoValue, {}};
    }
    const Point origin = c_.origin();
    AXValue v;
    if (attribute == "AXPosition")
      v.v = Point{r->x - origin.x, r->y - origin.y};
    else
      v.v = Size{static_cast<double>(r->width), static_cast<double>(r->height)};
    g_free(r);
    return {axerr::kSuccess, v};
  }
  if (attribute == "AXFocusedWindow" && e->kind == AtspiElement::Kind::Application) {
    int code = axerr::kSuccess;
    auto windows = windowChildren(acc, &code);
    if (code != axerr::kSuccess) return {code, {}};
    AtspiAccessible* pick = nullptr;
    for (const auto& w : windows)
      if (!pick && w.active) pick = w.acc;
    for (const auto& w : windows)
      if (!pick && w.showing) pick = w.acc;
    for (const auto& w : windows)
      if (w.acc != pick) g_object_unref(w.acc);
    if (!pick) return {axerr::kNoValue, {}};
    return {axerr::kSuccess, {node(pick, e->pid)}};
  }
  if (attribute == "AXWindows" && e->kind == AtspiElement::Kind::Application) {
    int code = axerr::kSuccess;
    AXList list;
    for (const auto& w : windowChildren(acc, &code)) list.push_back({node(w.acc, e->pid)});
    if (code != axerr::kSuccess) return {code, {}};
    return {axerr::kSuccess, {list}};
  }
  if (attribute == "AXChildren") {
    const gint n = atspi_accessible_get_child_count(acc, &err);
    if (err) return {codeOf(err), {}};
    AXList list;
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(acc, i, &err);
      if (err || !child) {
        g_clear_error(&err);
        continue;
      }
      list.push_back({node(child, e->pid)});
    }
    return {axerr::kSuccess, {list}};
  }
  return {axerr::kAttributeUnsupported, {}};
}

std::vector<AXValue> AtspiAccessibility::copyMultipleAttributeValues(const AXElementRef& element,
                                                                     const std::vector<std::string>& attributes) {
  std::vector<AXValue> out;
  for (const std::string& a : attributes) {
    AXResult r = copyAttributeValue(element, a);
    out.push_back(r.ok() ? std::move(r.value) : AXValue{AXErrorValue{r.code}});
  }
  return out;
}

std::optional<std::vector<std::string>> AtspiAccessibility::copyActionNames(const AXElementRef&) {
  return std::nullopt;
}

AXResult AtspiAccessibility::elementAtPosition(const AXElementRef&, float, float) {
  return {axerr::kCannotComplete, {}};
}

std::optional<pid_t> AtspiAccessibility::pid(const AXElementRef& element) {
  AtspiElement* e = cast(element);
  if (!e || e->kind == AtspiElement::Kind::SystemWide) return std::nullopt;
  return e->pid;
}

int AtspiAccessibility::performAction(const AXElementRef&, const std::string&) { return axerr::kCannotComplete; }

int AtspiAccessibility::setAttributeValue(const AXElementRef&, const std::string&, const AXValue&) {
  return axerr::kCannotComplete;
}

}  // namespace vantor::x11
