#pragma once
// The accessibility service: elements, their attributes and actions.
// Result codes: 0 is success; failures carry the platform's negative error
// numbers (-25202 for an element that no longer exists, -25205 for an
// unsupported action, and so on).

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/geometry.h"

namespace vantor {

namespace axerr {
inline constexpr int kSuccess = 0;
inline constexpr int kFailure = -25200;
inline constexpr int kIllegalArgument = -25201;
inline constexpr int kInvalidElement = -25202;
inline constexpr int kCannotComplete = -25204;
// An unsupported action or attribute both answer -25205 on this desktop.
inline constexpr int kActionUnsupported = -25205;
inline constexpr int kAttributeUnsupported = -25205;
inline constexpr int kNoValue = -25212;
inline constexpr int kAPIDisabled = -25211;
}  // namespace axerr

// Opaque element; backends subclass it. Shared: kept alive while referenced.
class AXElement {
 public:
  virtual ~AXElement() = default;
};
using AXElementRef = std::shared_ptr<AXElement>;

struct AXErrorValue {
  int code = axerr::kFailure;
};

struct AXValue;
using AXList = std::vector<AXValue>;

// An attribute value: text, number, boolean, element, list, or a packed
// point, size or error.
struct AXValue {
  std::variant<std::monostate, std::string, double, bool, AXElementRef, AXList, Point, Size, AXErrorValue> v;
};

struct AXResult {
  int code = axerr::kSuccess;
  AXValue value;
  bool ok() const { return code == axerr::kSuccess; }
};

// Called from the work queue, one command at a time.
class AccessibilityService {
 public:
  virtual ~AccessibilityService() = default;
  virtual AXElementRef createApplication(pid_t pid) = 0;
  virtual AXElementRef createSystemWide() = 0;
  virtual void setMessagingTimeout(const AXElementRef& element, float seconds) = 0;
  virtual AXResult copyAttributeValue(const AXElementRef& element, const std::string& attribute) = 0;
  // Values in the order asked; a failed entry holds an AXErrorValue.
  virtual std::vector<AXValue> copyMultipleAttributeValues(const AXElementRef& element,
                                                           const std::vector<std::string>& attributes) = 0;
  virtual std::optional<std::vector<std::string>> copyActionNames(const AXElementRef& element) = 0;
  virtual AXResult elementAtPosition(const AXElementRef& systemWide, float x, float y) = 0;
  virtual std::optional<pid_t> pid(const AXElementRef& element) = 0;
  virtual int performAction(const AXElementRef& element, const std::string& action) = 0;
  virtual int setAttributeValue(const AXElementRef& element, const std::string& attribute,
                                const AXValue& value) = 0;
};

}  // namespace vantor
