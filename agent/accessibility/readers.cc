#include "accessibility/readers.h"

#include <charconv>
#include <cmath>

namespace vantor {

std::optional<AXValue> axValue(AccessibilityService& ax, const AXElementRef& element, const std::string& attribute) {
  if (!element) return std::nullopt;
  AXResult r = ax.copyAttributeValue(element, attribute);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

AXElementRef axElement(AccessibilityService& ax, const AXElementRef& element, const std::string& attribute) {
  const auto v = axValue(ax, element, attribute);
  if (!v) return nullptr;
  if (const auto* e = std::get_if<AXElementRef>(&v->v)) return *e;
  return nullptr;
}

std::optional<std::string> axString(AccessibilityService& ax, const AXElementRef& element,
                                    const std::string& attribute) {
  const auto v = axValue(ax, element, attribute);
  if (!v) return std::nullopt;
  return stringOf(*v);
}

std::optional<Rect> axFrame(AccessibilityService& ax, const AXElementRef& element) {
  int code = 0;
  return axFrame(ax, element, &code);
}

std::optional<Rect> axFrame(AccessibilityService& ax, const AXElementRef& element, int* code) {
  AXResult r = ax.copyAttributeValue(element, "AXPosition");
  *code = r.code;
  if (!r.ok()) return std::nullopt;
  const std::optional<AXValue> position = std::move(r.value);
  const auto* at = std::get_if<Point>(&position->v);
  if (!at) return std::nullopt;
  const auto size = axValue(ax, element, "AXSize");
  if (!size) return std::nullopt;
  const auto* extent = std::get_if<Size>(&size->v);
  if (!extent) return std::nullopt;
  return Rect{*at, *extent};
}

std::vector<std::string> axActions(AccessibilityService& ax, const AXElementRef& element) {
  if (!element) return {};
  auto names = ax.copyActionNames(element);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::vector<AXElementRef> axChildren(AccessibilityService& ax, const AXElementRef& element) {
  int code = 0;
  return axChildren(ax, element, &code);
}

std::vector<AXElementRef> axChildren(AccessibilityService& ax, const AXElementRef& element, int* code) {
  AXResult r = ax.copyAttributeValue(element, "AXChildren");
  *code = r.code;
  if (!r.ok()) return {};
  const auto* list = std::get_if<AXList>(&r.value.v);
  if (!list) return {};
  std::vector<AXElementRef> out;
  out.reserve(list->size());
  for (const AXValue& item : *list) {
    const auto* e = std::get_if<AXElementRef>(&item.v);
    if (!e || !*e) return {};
    out.push_back(*e);
  }
  return out;
}

pid_t axPid(AccessibilityService& ax, const AXElementRef& element) {
  if (!element) return 0;
  return ax.pid(element).value_or(0);
}

std::optional<std::string> stringOf(const AXValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.v)) return *s;
  // Booleans before numbers, so a boolean never reads as a number.
  if (const auto* b = std::get_if<bool>(&value.v)) return std::string(*b ? "1" : "0");
  if (const auto* d = std::get_if<double>(&value.v)) {
    if (std::isnan(*d)) return std::string("nan");
    if (std::isinf(*d)) return std::string(*d > 0 ? "inf" : "-inf");
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, *d);
    return std::string(buf, r.ptr);
  }
  return std::nullopt;
}

}  // namespace vantor
