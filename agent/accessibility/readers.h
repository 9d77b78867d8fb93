#pragma once
// Small readers of the accessibility service. None fails: every absence
// is reported as none.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/geometry.h"

namespace vantor {

// The attribute's raw value; none on any error.
std::optional<AXValue> axValue(AccessibilityService& ax, const AXElementRef& element, const std::string& attribute);
// The value when it is an element.
AXElementRef axElement(AccessibilityService& ax, const AXElementRef& element, const std::string& attribute);
// The value as text (stringOf); none on error, no value or no text.
std::optional<std::string> axString(AccessibilityService& ax, const AXElementRef& element,
                                    const std::string& attribute);
// AXPosition and AXSize as one rectangle in global display coordinates;
// the size is not read when the position fails.
std::optional<Rect> axFrame(AccessibilityService& ax, const AXElementRef& element);
// The same, with the code of a position read that failed in *code (0 otherwise).
std::optional<Rect> axFrame(AccessibilityService& ax, const AXElementRef& element, int* code);

// Action names in the service's order; empty on any failure.
std::vector<std::string> axActions(AccessibilityService& ax, const AXElementRef& element);
// AXChildren as elements; empty on failure or a value that is no list of
// elements.
std::vector<AXElementRef> axChildren(AccessibilityService& ax, const AXElementRef& element);
// The same, with the code of a read that failed in *code (0 otherwise).
std::vector<AXElementRef> axChildren(AccessibilityService& ax, const AXElementRef& element, int* code);
// The owning process; 0 when unknown.
pid_t axPid(AccessibilityService& ax, const AXElementRef& element);

// Text of a value: strings as they are, booleans "1"/"0", numbers in their
// shortest decimal form; none for elements, packed values, lists and null.
std::optional<std::string> stringOf(const AXValue& value);

}  // namespace vantor
