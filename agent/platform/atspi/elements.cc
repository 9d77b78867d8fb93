#include "platform/atspi/elements.h"

#include <unistd.h>

#include <cmath>
#include <deque>

#include "platform/atspi/attributes.h"
#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {

namespace {

// What was read of an element serves until the next observation or action
// begins, and at most as long as the longest snapshot budget: a walk takes
// seconds, and what the prefetch read must last it.
constexpr auto kMemoLifetime = std::chrono::milliseconds(10500);
// Elements searched for a menu bar, and for the focus where no query
// finds it.
constexpr int kMenuBarSearchNodes = 400;
constexpr int kFocusSearchNodes = 1500;

// Collection.GetMatches's arguments for the first element with the
// FOCUSED state: a rule (aiia{ss}iaiiasib), the order, the count and
// whether to search below what does not show.
bool writeFocusedMatch(DBusMessageIter* it) {
  DBusMessageIter rule, sub;
  const uint64_t focused = uint64_t{1} << ATSPI_STATE_FOCUSED;
  const dbus_int32_t words[] = {static_cast<dbus_int32_t>(focused & 0xffffffffu), static_cast<dbus_int32_t>(focused >> 32)};
  const dbus_int32_t all = ATSPI_Collection_MATCH_ALL;
  const dbus_bool_t no = FALSE, yes = TRUE;
  const dbus_uint32_t order = ATSPI_Collection_SORT_ORDER_CANONICAL;
  const dbus_int32_t count = 1;
  auto emptyArray = [&](const char* signature) {
    return dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, signature, &sub) &&
           dbus_message_iter_close_container(&rule, &sub);
  };
  return dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &rule) &&
         dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &sub) &&
         dbus_message_iter_append_basic(&sub, DBUS_TYPE_INT32, &words[0]) &&
         dbus_message_iter_append_basic(&sub, DBUS_TYPE_INT32, &words[1]) &&
         dbus_message_iter_close_container(&rule, &sub) &&
         dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all) && emptyArray("{ss}") &&
         dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all) && emptyArray("i") &&
         dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all) && emptyArray("s") &&
         dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all) &&
         dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &no) && dbus_message_iter_close_container(it, &rule) &&
         dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &order) &&
         dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &count) &&
         dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &yes);
}
}  // namespace

void Elements::tally(const Node* n, const char* method, bool batched) {
  tally_.add(method, n && n->memo.epoch == epoch_ && n->memo.role ? roleNames(*n->memo.role).role : "?", batched);
}

void Elements::newEpoch() {
  tally_.flush();
  bus_.newRequest();
  ++epoch_;
  readAhead_.newEpoch();
  epochStart_ = std::chrono::steady_clock::now();
}

Memo& Elements::memo(Node& n) {
  if (std::chrono::steady_clock::now() - epochStart_ > kMemoLifetime) newEpoch();
  if (n.memo.epoch != epoch_) {
    n.memo = Memo{};
    n.memo.epoch = epoch_;
    cache_.fill(n, epoch_, n.memo);
  }
  return n.memo;
}

Memo& Elements::settled(Node& n) {
  Memo& m = memo(n);
  readAhead_.settle(n);
  return m;
}

Reply Elements::call(Node& n, const char* iface, const char* method, const Args& args, const char* type) {
  tally(&n, method, false);
  connect(n);
  return bus_.call(n.bus, n.path, iface, method, args, type, *n.timeoutMs);
}

void Elements::connect(const Node& n) {
  if (n.kind != Node::Kind::SystemWide && !n.bus.empty()) bus_.peer(n.bus, *n.timeoutMs);
}

Point Elements::origin() {
  if (originEpoch_ != epoch_) {
    originAt_ = geometry_.origin();
    originEpoch_ = epoch_;
  }
  return originAt_;
}

AXElementRef Elements::child(const Node& from, const std::string& bus, const std::string& path) {
  const bool app = path == kRootPath;
  auto made = std::make_shared<Node>(bus, path, bus == from.bus ? from.pid : bus_.pidOf(bus),
                                     app ? Node::Kind::Application : Node::Kind::Element, from.timeoutMs);
  if (from.kind == Node::Kind::Application)
    made->top = std::make_shared<TopWindow>(TopWindow{bus, path, made->pid});
  else if (bus == from.bus)
    made->top = popoverRole(from) ? popoverOf(from) : from.top;
  return made;
}

// A menu of a toolkit that places elements relative to their window is a
// popover of its own (role read already; no call made for it).
bool Elements::popoverRole(const Node& n) {
  const auto& r = n.memo.role;
  return n.kind == Node::Kind::Element && n.memo.epoch == epoch_ && r &&
         (*r == ATSPI_ROLE_MENU || *r == ATSPI_ROLE_POPUP_MENU) && faults_.count(n.bus) &&
         (faults_[n.bus] & kWindowRelativeExtents);
}

std::shared_ptr<TopWindow> Elements::popoverOf(const Node& n) {
  if (n.top && n.top->openedFrom && n.top->path == n.path) return n.top;
  auto made = std::make_shared<TopWindow>(TopWindow{n.bus, n.path, n.pid});
  made->openedFrom = n.top;
  n.top = made;
  return made;
}

bool Elements::shown(Node& n, uint64_t states) {
  return has(states, ATSPI_STATE_SHOWING) ||
         (has(states, ATSPI_STATE_VISIBLE) && (faults(n.bus, *n.timeoutMs) & kNoShowingState));
}

std::vector<AXElementRef> Elements::childrenToVisit(Node& n, int* code) {
  auto list = children(n, code);
  readAhead_.listed(list);
  return list;
}

AXResult Elements::parent(Node& n) {
  const Reply r = property(n, kAccessible, "Parent");
  if (!r.ok()) return fail(r.code());
  // The registry above an application is no element of it.
  if (const auto parent = replyReference(r); parent && n.kind == Node::Kind::Element && parent->second != kNullPath)
    return ok({child(n, parent->first, parent->second)});
  return fail(axerr::kNoValue);
}

std::vector<std::string> Elements::applications() {
  std::vector<std::string> out;
  tally(nullptr, "GetChildren", false);
  const auto names = replyReferences(bus_.call(kRegistry, kRootPath, kAccessible, "GetChildren", {}, "(a(so))", 1000));
  if (!names) return out;
  for (const auto& [name, path] : *names)
    if (bus_.pidOf(name) != getpid()) out.push_back(name);
  return out;
}

std::optional<uint32_t> Elements::role(Node& n, int* code) {
  Memo& m = settled(n);
  if (!m.role && !m.roleCode) storeRole(m, call(n, kAccessible, "GetRole", Args(), "(u)"));
  if (code) *code = m.roleCode;
  return m.role;
}

std::optional<uint64_t> Elements::states(Node& n, int* code) {
  Memo& m = settled(n);
  if (!m.states && !m.statesCode) storeStates(m, call(n, kAccessible, "GetState", {}, "(au)"));
  if (code) *code = m.statesCode;
  return m.states;
}

unsigned Elements::ifaces(Node& n) {
  Memo& m = settled(n);
  if (!m.ifaces && !m.ifacesCode) storeInterfaces(m, call(n, kAccessible, "GetInterfaces", {}, "(as)"));
  return m.ifaces.value_or(0);
}

std::optional<Extents> Elements::extents(Node& n, int* code) {
  Memo& m = settled(n);
  if (!m.extents && !m.extentsCode) {
    storeExtents(m, call(n, kComponent, "GetExtents", screenCoords(), "((iiii))"));
  }
  if (code) *code = m.extentsCode;
  return m.extents;
}

Reply Elements::property(Node& n, const char* iface, const char* name) {
  return call(n, kProperties, "Get", propertyArgs(iface, name), "(v)");
}

std::optional<std::string> Elements::stringProperty(Node& n, const char* name, int* code) {
  Memo& m = settled(n);
  const std::string key = name;
  auto& cached = key == "Name" ? m.name : key == "Description" ? m.description : m.identifier;
  if (cached) return cached;
  if (m.propsCode) {
    *code = m.propsCode;
    return std::nullopt;
  }
  const Reply r = property(n, kAccessible, name);
  if (!r.ok()) {
    *code = r.code();
    return std::nullopt;
  }
  std::optional<std::string> out = replyText(r);
  if (!out) *code = axerr::kNoValue;
  return out;
}

std::vector<AXElementRef> Elements::children(Node& n, int* code) {
  std::vector<AXElementRef> out;
  if (const auto& known = settled(n).children) {
    for (const auto& [bus, path] : *known) out.push_back(child(n, bus, path));
    return out;
  }
  const Reply r = call(n, kAccessible, "GetChildren", {}, "(a(so))");
  const auto refs = replyReferences(r);
  if (!refs) {
    *code = r.ok() ? axerr::kFailure : r.code();
    return out;
  }
  for (const auto& [bus, path] : *refs) out.push_back(child(n, bus, path));
  return out;
}

std::vector<std::string> Elements::atspiActions(Node& n) {
  Memo& m = settled(n);
  if (!m.actions) {
    if (!(ifaces(n) & kHasAction)) return {};
    m.actions = replyFirstTexts(call(n, kAction, "GetActions", {}, "(a(sss))"));
    if (!m.actions) return {};
  }
  // Chromium, Firefox and LibreOffice list their actions with empty names
  // (or ";;") and name each when asked for it alone.
  for (size_t i = 0; i < m.actions->size(); ++i) {
    std::string& name = (*m.actions)[i];
    if (!atspi::blankActionName(name)) continue;
    const Reply r = call(n, kAction, "GetName", Args().i(static_cast<int32_t>(i)), "(s)");
    if (auto text = atspi::replyText(r); text && !atspi::blankActionName(*text)) name = std::move(*text);
  }
  return *m.actions;
}

std::vector<AXElementRef> Elements::windows(Node& app, int* code) {
  std::vector<AXElementRef> out;
  for (AXElementRef& c : children(app, code)) {
    const auto r = role(*cast(c), nullptr);
    if (r && atspi::isWindowRole(*r)) out.push_back(std::move(c));
  }
  return out;
}

AXResult Elements::windowOf(Node& app, bool focusedOnly) {
  int code = 0;
  const auto list = windows(app, &code);
  if (code) return fail(code);
  for (const AXElementRef& w : list) {
    const auto s = states(*cast(w), nullptr);
    if (s && has(*s, ATSPI_STATE_ACTIVE)) return ok({w});
  }
  if (!focusedOnly)
    for (const AXElementRef& w : list) {
      const auto s = states(*cast(w), nullptr);
      if (s && has(*s, ATSPI_STATE_SHOWING)) return ok({w});
    }
  return fail(axerr::kNoValue);
}

// GTK keeps its menu bar inside the window: the first one breadth-first.
AXResult Elements::menuBar(Node& app) {
  AXResult window = windowOf(app, false);
  if (!window.ok()) return window;
  std::deque<AXElementRef> queue{std::get<AXElementRef>(window.value.v)};
  for (int seen = 0; !queue.empty() && seen < kMenuBarSearchNodes; ++seen) {
    AXElementRef e = std::move(queue.front());
    queue.pop_front();
    Node& n = *cast(e);
    const auto r = role(n, nullptr);
    if (r == ATSPI_ROLE_MENU_BAR) return ok({e});
    if (r == ATSPI_ROLE_MENU) continue;
    int code = 0;
    for (AXElementRef& c : children(n, &code)) queue.push_back(std::move(c));
  }
  return fail(axerr::kNoValue);
}

AXResult Elements::focusedElement(Node& systemWide) {
  // The focused element of an active window, asked of its application's
  // Collection: one call instead of a walk.
  for (const std::string& name : applications()) {
    if (bus_.stalled(name)) continue;
    Node app(name, kRootPath, bus_.pidOf(name), Node::Kind::Application, systemWide.timeoutMs);
    const AXResult w = windowOf(app, true);
    if (!w.ok()) continue;
    Node& window = *cast(std::get<AXElementRef>(w.value.v));
    const Reply r = call(window, kCollection, "GetMatches", Args().custom(writeFocusedMatch), "(a(so))");
    // GTK 4 and Qt have no Collection: their window is searched.
    if (!r.ok() && r.code() != axerr::kCannotComplete) {
      if (AXResult found = focusedByWalk(std::get<AXElementRef>(w.value.v)); found.ok()) return found;
    }
    const auto found = replyReferences(r);
    if (found && !found->empty()) return ok({child(window, found->front().first, found->front().second)});
  }
  return fail(axerr::kNoValue);
}

// The focused element of a window whose toolkit has no Collection: the
// first showing element with the FOCUSED state, breadth-first.
AXResult Elements::focusedByWalk(const AXElementRef& window) {
  std::deque<AXElementRef> queue{window};
  for (int seen = 0; !queue.empty() && seen < kFocusSearchNodes; ++seen) {
    AXElementRef e = std::move(queue.front());
    queue.pop_front();
    Node& n = *cast(e);
    readAhead_.visit(e);
    int code = 0;
    const auto s = states(n, &code);
    if (code == axerr::kCannotComplete) break;
    if (!s) continue;
    if (seen > 0 && has(*s, ATSPI_STATE_FOCUSED)) return ok({e});
    if (seen > 0 && !shown(n, *s)) continue;
    for (AXElementRef& c : childrenToVisit(n, &code)) queue.push_back(std::move(c));
  }
  return fail(axerr::kNoValue);
}

unsigned Elements::faults(const std::string& bus, int timeoutMs) {
  if (const auto it = faults_.find(bus); it != faults_.end()) return it->second;
  std::string read[2];
  for (size_t i = 0; i < 2; ++i) {
    tally(nullptr, "Get", false);
    const Reply r = bus_.call(bus, kRootPath, kProperties, "Get",
                              propertyArgs("org.a11y.atspi.Application", i == 0 ? "ToolkitName" : "Version"),
                              "(v)", timeoutMs);
    // Not known yet: the careful reading, and asked again next time.
    if (r.code() == axerr::kCannotComplete) return atspi::kNoPropertyBatch;
    read[i] = atspi::replyText(r).value_or("");
  }
  return faults_[bus] = atspi::toolkitFaults(read[0], read[1]);
}

std::optional<Rect> Elements::windowContent(TopWindow& top) {
  if (top.epoch != epoch_ && top.openedFrom) {
    top.epoch = epoch_;
    top.content.reset();
    // The popover's own extents are relative to the window it opens from;
    // the popup window of its size is where it is.
    Node popover(top.bus, top.path, top.pid, Node::Kind::Element, std::make_shared<int>(300));
    if (const auto own = extents(popover, nullptr); own && geometry_.popupOrigin)
      if (const auto at = geometry_.popupOrigin(top.pid, Size{static_cast<double>(own->w), static_cast<double>(own->h)}))
        top.content = Rect::make(at->x - own->x, at->y - own->y, own->w, own->h);
    if (!top.content) top.content = windowContent(*top.openedFrom);
  }
  if (top.epoch != epoch_) {
    top.epoch = epoch_;
    top.content.reset();
    Node window(top.bus, top.path, top.pid, Node::Kind::Element, std::make_shared<int>(300));
    int code = 0;
    const std::string title = stringProperty(window, "Name", &code).value_or("");
    if (geometry_.windowContent) top.content = geometry_.windowContent(top.pid, title);
    // Without a compositor GTK 4 draws a border of its own inside the X
    // window and names no margin for it: the window's own size, centred,
    // tells it.
    if (const auto own = extents(window, nullptr); top.content && own && own->w > 0 && own->h > 0) {
      Rect& c = top.content.value();
      const double dx = c.size.width - own->w, dy = c.size.height - own->h;
      if (dx > 0 && dy > 0 && dx <= 64 && dy <= 64)
        c = Rect::make(c.origin.x + std::floor(dx / 2), c.origin.y + std::floor(dy / 2), own->w, own->h);
    }
  }
  return top.content;
}

Point Elements::extentsOrigin(Node& n) {
  if (!n.top || !(faults(n.bus, *n.timeoutMs) & atspi::kWindowRelativeExtents)) return {0, 0};
  // A popover itself is placed like its elements.
  if (role(n, nullptr) && popoverRole(n)) popoverOf(n);
  const auto content = windowContent(*n.top);
  return content ? content->origin : Point{0, 0};
}

std::optional<Extents> Elements::screenExtents(Node& n, int* code) {
  int own = axerr::kAttributeUnsupported;
  std::optional<Extents> e;
  if (ifaces(n) & kHasComponent) e = extents(n, &own);
  if (e && e->w >= 0 && e->h >= 0) {
    const Point o = extentsOrigin(n);
    return Extents{e->x + static_cast<int>(o.x), e->y + static_cast<int>(o.y), e->w, e->h};
  }
  // Java's frames answer -1 for their own extents (their children's are
  // right): a top-level is where its X window is.
  if (n.top && n.top->bus == n.bus && n.top->path == n.path)
    if (const auto c = windowContent(*n.top))
      return Extents{static_cast<int>(c->origin.x), static_cast<int>(c->origin.y), static_cast<int>(c->size.width),
                     static_cast<int>(c->size.height)};
  int failed = e ? axerr::kInvalidElement : own;
  if (failed != axerr::kAttributeUnsupported && (faults(n.bus, *n.timeoutMs) & atspi::kUnsettledExtents))
    if (role(n, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) failed = axerr::kCannotComplete;
  if (code) *code = failed;
  return std::nullopt;
}

}  // namespace vantor::atspi
