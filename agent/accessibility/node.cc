#include "accessibility/node.h"

#include <optional>
#include <vector>

#include "accessibility/readers.h"
#include "display/geometry.h"
#include "text/text.h"

namespace vantor {
namespace {

enum Index { kRole, kSubrole, kTitle, kDescription, kValue, kPlaceholder, kEnabled, kFocused, kSelected, kExpanded, kHelp, kIdentifier };

class Batch {
 public:
  explicit Batch(std::vector<AXValue> values) : values_(std::move(values)) {}
  // Text of the entry; error entries and missing ones have none.
  std::optional<std::string> text(Index i) const {
    const AXValue* v = at(i);
    return v ? stringOf(*v) : std::nullopt;
  }
  std::optional<bool> flag(Index i) const {
    const AXValue* v = at(i);
    if (!v) return std::nullopt;
    if (const auto* b = std::get_if<bool>(&v->v)) return *b;
    return std::nullopt;
  }

 private:
  const AXValue* at(Index i) const {
    if (static_cast<size_t>(i) >= values_.size()) return nullptr;
    const AXValue& v = values_[i];
    if (std::holds_alternative<AXErrorValue>(v.v)) return nullptr;
    return &v;
  }
  std::vector<AXValue> values_;
};

void addClipped(Json& node, const char* key, const std::optional<std::string>& text, size_t limit) {
  if (text && !text->empty()) node[key] = text::clip(*text, limit);
}

}  // namespace

Json axNodeJSON(Agent& agent, const AXElementRef& element, int64_t depth, int64_t parent, bool offscreen) {
  AccessibilityService& ax = agent.platform.accessibility();
  const std::vector<std::string> names(kNodeAttributes.begin(), kNodeAttributes.end());
  const Batch batch(element ? ax.copyMultipleAttributeValues(element, names) : std::vector<AXValue>{});

  const std::string role = batch.text(kRole).value_or("");
  const std::string subrole = batch.text(kSubrole).value_or("");
  Json node{{"ref", agent.refs.add(element)}, {"role", text::validUtf8(role)}, {"depth", depth}, {"parent", parent}};
  if (!subrole.empty()) node["subrole"] = text::validUtf8(subrole);
  addClipped(node, "title", batch.text(kTitle), 300);
  addClipped(node, "description", batch.text(kDescription), 300);
  if (subrole == kSecureTextField || role == kSecureTextField)
    node["secure"] = true;
  else
    addClipped(node, "value", batch.text(kValue), 300);
  addClipped(node, "placeholder", batch.text(kPlaceholder), 200);
  if (batch.flag(kEnabled) == false) node["enabled"] = false;
  if (batch.flag(kFocused) == true) node["focused"] = true;
  if (batch.flag(kSelected) == true) node["selected"] = true;
  if (const auto expanded = batch.flag(kExpanded)) node["expanded"] = *expanded;
  addClipped(node, "help", batch.text(kHelp), 200);
  addClipped(node, "identifier", batch.text(kIdentifier), 120);
  if (const auto frame = axFrame(ax, element)) node["frame"] = rectJSON(*frame);

  Json actions = Json::array();
  for (const std::string& name : axActions(ax, element)) {
    if (name.rfind("AXScrollToVisible", 0) == 0) continue;
    actions.push_back(text::validUtf8(name.rfind("AX", 0) == 0 ? name.substr(2) : name));
  }
  if (!actions.empty()) node["actions"] = std::move(actions);
  if (offscreen) node["offscreen"] = true;
  return node;
}

Json describeElement(Agent& agent, const AXElementRef& element) {
  agent.refs.beginGroup();
  Json node = axNodeJSON(agent, element, 0, -1, false);
  node["pid"] = axPid(agent.platform.accessibility(), element);
  return node;
}

}  // namespace vantor
