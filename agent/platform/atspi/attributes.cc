#include "platform/atspi/attributes.h"

#include <string_view>
#include <unordered_map>

#include "platform/atspi/elements.h"
#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {

namespace {

// Browsers give containers a text made of U+FFFC, one per embedded child:
// no text a user reads.
bool onlyEmbeddedObjects(std::string_view text) {
  constexpr std::string_view kObject = "\xEF\xBF\xBC";
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, kObject.size(), kObject) == 0)
      i += kObject.size();
    else if (text[i] == ' ' || text[i] == '\n')
      ++i;
    else
      return false;
  }
  return true;
}

AXResult textValue(std::string text) {
  return onlyEmbeddedObjects(text) ? AXResult{axerr::kNoValue, {}} : AXResult{axerr::kSuccess, {std::move(text)}};
}

// The interfaces of an (as) reply, as bits.
std::optional<unsigned> replyInterfaces(const Reply& r) {
  const auto names = replyTexts(r);
  if (!names) return std::nullopt;
  unsigned bits = 0;
  for (const std::string& name : *names) bits |= interfaceBit(name);
  return bits;
}

AXResult list(std::vector<AXElementRef> elements) {
  AXList values(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) values[i].v = std::move(elements[i]);
  return ok({std::move(values)});
}

// The readers of the attribute table, by the attribute they answer.
using Reader = AXResult (*)(Elements& e, Node& n, const std::string& attribute);

AXResult roleAttribute(Elements& e, Node& n, const std::string& attribute) {
  int code = 0;
  const auto r = e.role(n, &code);
  if (!r) return fail(code);
  bool singleLine = false;
  if (*r == ATSPI_ROLE_TEXT) {
    const auto st = e.states(n, nullptr);
    // Qt and GTK 4 mark the multi-line ones only.
    singleLine = st && (has(*st, ATSPI_STATE_SINGLE_LINE) || !has(*st, ATSPI_STATE_MULTI_LINE));
  }
  const RoleNames names = roleNames(*r, singleLine);
  const std::string text = attribute == "AXRole" ? names.role : names.subrole;
  if (text.empty()) return fail(axerr::kNoValue);
  return ok({text});
}

AXResult textAttribute(Elements& e, Node& n, const std::string& attribute) {
  const char* name = attribute == "AXTitle" ? "Name" : attribute == "AXDescription" ? "Description" : "AccessibleId";
  int code = 0;
  const auto s = e.stringProperty(n, name, &code);
  if (!s) return fail(code);
  return ok({*s});
}

AXResult valueAttribute(Elements& e, Node& n, const std::string&) {
  Memo& m = e.settled(n);
  if (m.value) return *m.value;
  int code = 0;
  const auto r = e.role(n, &code);
  if (!r) return fail(code);
  const ValueSource source = valueSource(*r, [&] { return e.ifaces(n); });
  if (source == ValueSource::None) return fail(axerr::kAttributeUnsupported);
  if (source == ValueSource::Checked) {
    const auto s = e.states(n, &code);
    if (!s) return fail(code);
    return ok({has(*s, ATSPI_STATE_CHECKED)});
  }
  const MemberCall c = valueCall(source);
  const Reply reply = e.call(n, c.iface, c.method, c.args, c.type);
  storeValue(m, source, reply);
  return m.value ? *m.value : fail(reply.code());
}

AXResult stateAttribute(Elements& e, Node& n, const std::string& attribute) {
  int code = 0;
  const auto s = e.states(n, &code);
  if (!s) return fail(code);
  // GTK 4 sets SENSITIVE and never ENABLED; other toolkits set both.
  if (attribute == "AXEnabled") return ok({has(*s, ATSPI_STATE_ENABLED) || has(*s, ATSPI_STATE_SENSITIVE)});
  if (attribute == "AXFocused") return ok({has(*s, ATSPI_STATE_FOCUSED)});
  if (attribute == "AXSelected") return ok({has(*s, ATSPI_STATE_SELECTED)});
  if (!has(*s, ATSPI_STATE_EXPANDABLE)) return fail(axerr::kAttributeUnsupported);
  return ok({has(*s, ATSPI_STATE_EXPANDED)});
}

AXResult placeholderAttribute(Elements& e, Node& n, const std::string&) {
  Memo& m = e.settled(n);
  if (!m.placeholder) {
    const MemberCall c = placeholderCall();
    const Reply r = e.call(n, c.iface, c.method, c.args, c.type);
    storePlaceholder(m, r);
    if (!m.placeholder) return fail(r.code());
  }
  return *m.placeholder ? ok({**m.placeholder}) : fail(axerr::kNoValue);
}

AXResult frameAttribute(Elements& e, Node& n, const std::string& attribute) {
  int code = 0;
  const auto x = e.screenExtents(n, &code);
  if (!x) return fail(code);
  if (attribute == "AXSize") return ok({Size{static_cast<double>(x->w), static_cast<double>(x->h)}});
  const Point o = e.origin();
  return ok({Point{x->x - o.x, x->y - o.y}});
}

AXResult childrenAttribute(Elements& e, Node& n, const std::string&) {
  int code = 0;
  auto children = e.childrenToVisit(n, &code);
  if (code) return fail(code);
  return list(std::move(children));
}

AXResult parentAttribute(Elements& e, Node& n, const std::string&) { return e.parent(n); }

AXResult focusedWindowAttribute(Elements& e, Node& n, const std::string&) { return e.windowOf(n, false); }

AXResult windowsAttribute(Elements& e, Node& n, const std::string&) {
  int code = 0;
  auto windows = e.windows(n, &code);
  if (code) return fail(code);
  return list(std::move(windows));
}

AXResult menuBarAttribute(Elements& e, Node& n, const std::string&) { return e.menuBar(n); }

struct Row {
  Reader read;
  // What a node reports beyond what a walk decides on: read ahead with
  // the element's detail.
  bool detail = false;
  bool applicationOnly = false;
};

const std::unordered_map<std::string, Row>& table() {
  static const std::unordered_map<std::string, Row> rows = {
      {"AXRole", {roleAttribute}},
      {"AXSubrole", {roleAttribute}},
      {"AXTitle", {textAttribute}},
      {"AXDescription", {textAttribute}},
      {"AXIdentifier", {textAttribute, true}},
      {"AXValue", {valueAttribute, true}},
      {"AXEnabled", {stateAttribute}},
      {"AXFocused", {stateAttribute}},
      {"AXSelected", {stateAttribute}},
      {"AXExpanded", {stateAttribute}},
      {"AXPlaceholderValue", {placeholderAttribute, true}},
      {"AXPosition", {frameAttribute}},
      {"AXSize", {frameAttribute}},
      {"AXChildren", {childrenAttribute}},
      {"AXParent", {parentAttribute}},
      {"AXFocusedWindow", {focusedWindowAttribute, false, true}},
      {"AXWindows", {windowsAttribute, false, true}},
      {"AXMenuBar", {menuBarAttribute, false, true}},
  };
  return rows;
}

}  // namespace

void storeRole(Memo& m, const Reply& r) {
  if (!r.ok()) {
    m.roleCode = r.code();
    return;
  }
  m.role = replyNumber(r);
  if (!m.role) m.roleCode = axerr::kFailure;
}

void storeStates(Memo& m, const Reply& r) {
  m.states = replyStates(r);
  if (!m.states) m.statesCode = r.ok() ? axerr::kFailure : r.code();
}

void storeInterfaces(Memo& m, const Reply& r) {
  m.ifaces = replyInterfaces(r);
  if (!m.ifaces) m.ifacesCode = r.ok() ? axerr::kFailure : r.code();
}

void storeExtents(Memo& m, const Reply& r) {
  if (!r.ok()) {
    m.extentsCode = r.code();
    return;
  }
  const auto q = replyQuad(r);
  if (!q || *q == std::array<int32_t, 4>{-1, -1, -1, -1})
    m.extentsCode = axerr::kInvalidElement;
  else
    m.extents = Extents{(*q)[0], (*q)[1], (*q)[2], (*q)[3]};
}

MemberCall placeholderCall() { return {kAccessible, "GetAttributes", Args(), "(a{ss})"}; }

void storePlaceholder(Memo& m, const Reply& r) {
  const auto dict = replyDictionary(r);
  if (!dict) return;
  const auto it = dict->find("placeholder-text");
  const auto* text = it == dict->end() ? nullptr : std::get_if<std::string>(&it->second);
  m.placeholder = text ? std::optional(*text) : std::nullopt;
}

ValueSource valueSource(uint32_t role, const std::function<unsigned()>& ifaces) {
  if (isPasswordRole(role)) return ValueSource::None;
  if (isToggleRole(role)) return ValueSource::Checked;
  const unsigned i = ifaces();
  if (i & kHasValue) return ValueSource::Number;
  if (i & kHasText) return ValueSource::Text;
  return ValueSource::None;
}

MemberCall valueCall(ValueSource source) {
  if (source == ValueSource::Number)
    return {kProperties, "Get", propertyArgs(kValueIface, "CurrentValue"), "(v)"};
  return {kText, "GetText", Args().i(0).i(-1), "(s)"};
}

void storeValue(Memo& m, ValueSource source, const Reply& r) {
  if (!r.ok()) return;
  if (source == ValueSource::Number) {
    const auto d = replyDouble(r);
    m.value = d ? ok({*d}) : fail(axerr::kNoValue);
  } else if (auto text = replyText(r)) {
    m.value = textValue(std::move(*text));
  }
}

AXResult readAttribute(Elements& e, const AXElementRef& element, const std::string& attribute) {
  Node* n = cast(element);
  if (!n) return fail(axerr::kIllegalArgument);
  const auto row = table().find(attribute);
  e.readAhead().visit(element, row != table().end() && row->second.detail);
  if (n->kind == Node::Kind::SystemWide) {
    if (attribute == "AXFocusedUIElement") return e.focusedElement(*n);
    if (attribute == "AXRole") return ok({std::string("AXSystemWide")});
    return fail(axerr::kAttributeUnsupported);
  }
  if (n->bus.empty()) return fail(axerr::kInvalidElement);
  if (row == table().end() || (row->second.applicationOnly && n->kind != Node::Kind::Application))
    return fail(axerr::kAttributeUnsupported);
  return row->second.read(e, *n, attribute);
}

}  // namespace vantor::atspi
