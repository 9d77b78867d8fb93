#pragma once
// Actions on elements: their AT-SPI actions by the host's names, stepping
// a value, scrolling into view, and setting a value or the focus.

#include <string>

#include "platform/atspi/element.h"

namespace vantor::atspi {

class Elements;

int performAction(Elements& e, const AXElementRef& element, const std::string& action);
int setAttributeValue(Elements& e, const AXElementRef& element, const std::string& attribute, const AXValue& value);

}  // namespace vantor::atspi
