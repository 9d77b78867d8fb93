// The accessibility service: one facade over the parts that read
// elements (elements.h), read ahead of a walk (read_ahead.h), decide when
// an application's cache is read (cache_policy.h), answer attributes from
// a table (attributes.h), hit test (hit_test.h) and act (actions.h).

#include <algorithm>
#include <cmath>

#include "platform/atspi/accessibility.h"
#include "platform/atspi/actions.h"
#include "platform/atspi/attributes.h"
#include "platform/atspi/elements.h"
#include "platform/atspi/hit_test.h"
#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {
namespace {

// Until a command sets its own: long enough for a busy toolkit, short
// enough that a stopped one does not hold the queue.
constexpr int kDefaultTimeoutMs = 2000;

class AtspiService : public AccessibilityService {
 public:
  explicit AtspiService(DesktopGeometry geometry) : e_(std::move(geometry)) {}

  AXElementRef createApplication(pid_t pid) override {
    e_.newEpoch();
    std::string found;
    for (const std::string& name : e_.applications())
      if (e_.bus().pidOf(name) == pid) found = name;
    return std::make_shared<Node>(found, kRootPath, pid, Node::Kind::Application, std::make_shared<int>(kDefaultTimeoutMs));
  }

  AXElementRef createSystemWide() override {
    e_.newEpoch();
    return std::make_shared<Node>("", "", 0, Node::Kind::SystemWide, std::make_shared<int>(kDefaultTimeoutMs));
  }

  void setMessagingTimeout(const AXElementRef& element, float seconds) override {
    Node* n = cast(element);
    if (!n || !(seconds > 0)) return;
    *n->timeoutMs = static_cast<int>(std::min(3600000.0, std::ceil(static_cast<double>(seconds) * 1000)));
  }

  AXResult copyAttributeValue(const AXElementRef& element, const std::string& attribute) override {
    return readAttribute(e_, element, attribute);
  }

  std::vector<AXValue> copyMultipleAttributeValues(const AXElementRef& element,
                                                   const std::vector<std::string>& attributes) override {
    std::vector<AXValue> out;
    out.reserve(attributes.size());
    for (const std::string& a : attributes) {
      AXResult r = copyAttributeValue(element, a);
      out.push_back(r.ok() ? std::move(r.value) : AXValue{AXErrorValue{r.code}});
    }
    return out;
  }

  std::optional<std::vector<std::string>> copyActionNames(const AXElementRef& element) override {
    Node* n = cast(element);
    if (!n || n->kind != Node::Kind::Element) return std::nullopt;
    e_.readAhead().visit(element);
    std::vector<std::string> out;
    for (const std::string& name : e_.atspiActions(*n)) {
      const std::string mapped = actionName(name);
      if (std::find(out.begin(), out.end(), mapped) == out.end()) out.push_back(mapped);
    }
    return out;
  }

  AXResult elementAtPosition(const AXElementRef&, float x, float y) override { return HitTest(e_).elementAt(x, y); }

  std::optional<pid_t> pid(const AXElementRef& element) override {
    Node* n = cast(element);
    if (!n || n->kind == Node::Kind::SystemWide) return std::nullopt;
    return n->pid;
  }

  int performAction(const AXElementRef& element, const std::string& action) override {
    return atspi::performAction(e_, element, action);
  }
  int setAttributeValue(const AXElementRef& element, const std::string& attribute, const AXValue& value) override {
    return atspi::setAttributeValue(e_, element, attribute, value);
  }

 private:
  Elements e_;
};

}  // namespace

std::unique_ptr<AccessibilityService> openAtspiAccessibility(DesktopGeometry geometry) {
  return std::make_unique<AtspiService>(std::move(geometry));
}

}  // namespace vantor::atspi
