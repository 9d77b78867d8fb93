#include <atspi/atspi-constants.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <map>
#include <cmath>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/atspi/accessibility.h"
#include "platform/atspi/dbus.h"
#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {
namespace {

using atspi::Reply;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kAction = "org.a11y.atspi.Action";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
constexpr const char* kValueIface = "org.a11y.atspi.Value";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// Until a command sets its own: long enough for a busy toolkit, short
// enough that a stopped one does not hold the queue.
constexpr int kDefaultTimeoutMs = 2000;
// What one command reads of an element is reused within the command, and
// no longer: the application changes between commands.
// What was read of an element serves until the next observation or action
// begins, and at most as long as the longest snapshot budget: a walk takes
// seconds, and what the prefetch read must last it.
constexpr auto kMemoLifetime = std::chrono::milliseconds(10500);
// Calls in flight at once: well below the bus's limit of pending replies.
constexpr size_t kMaxInFlight = 128;
constexpr int kMenuBarSearchNodes = 400;
// The first run of children read ahead; each next run is as long as all
// before it.
constexpr size_t kFirstReadAhead = 32;
// Elements read ahead in one observation before it reads the next list of
// siblings before the walk reaches it: a small walk would not.
constexpr size_t kLargeObservation = 64;
// The next run is asked for when the walk comes this close to the end of
// what was asked, so the application has the next calls before it is
// done with the last.
constexpr size_t kLookAhead = 16;
// An application's cache is read at a walk's first children when it was
// cheap the last time. A large one (a browser's page) takes longer than a
// small walk saves, every time, and keeps the application busy after a
// timeout: it is read only once the walk has read as many elements as its
// time would have cost in the calls it saves (role, states, interfaces and
// properties: about 150 µs of the application's time an element); one that
// timed out, not at all. One not read yet is read once the walk is large.
// What was learnt of an application is forgotten after a while, as it
// changes.
constexpr auto kCheapCache = std::chrono::milliseconds(20);
constexpr auto kSavedPerElement = std::chrono::microseconds(150);
constexpr auto kCacheCostMemory = std::chrono::seconds(60);
// How long an application that did not list its cache in time is given to
// finish the list before its calls timing out count as a stop.
constexpr auto kListingAfterTimeout = std::chrono::milliseconds(2000);
constexpr int kHitTestDepth = 64;
// Children compared by their extents where a toolkit's hit test answers
// none, and elements searched for the focus or an open menu where no
// query finds them.
constexpr size_t kHitTestChildren = 400;
constexpr int kFocusSearchNodes = 1500;
constexpr int kMenuSearchNodes = 1500;
// How long a focus change is given to show in the element's state.
constexpr auto kFocusSettle = std::chrono::milliseconds(250);

enum Iface : unsigned { kHasAction = 1, kHasComponent = 2, kHasText = 4, kHasEditableText = 8, kHasValue = 16 };

struct Extents {
  int x, y, w, h;
};

// What has been read of one element during the current command.
struct Memo {
  uint64_t epoch = 0;
  std::optional<uint32_t> role;
  std::optional<uint64_t> states;
  std::optional<unsigned> ifaces;
  std::optional<Extents> extents;
  int roleCode = 0, statesCode = 0, ifacesCode = 0, extentsCode = 0;
  // Filled only by a prefetch; read calls fall back to asking.
  std::optional<std::string> name, description, identifier;
  int propsCode = 0;
  std::optional<std::optional<std::string>> placeholder;
  std::optional<std::vector<std::string>> actions;
  std::optional<AXResult> value;
  std::optional<int> childCount;
  std::optional<std::vector<std::pair<std::string, std::string>>> children;  // bus, path
  // Read ahead already: what the walk decides on, and what a node reports.
  bool outlined = false, detailed = false;
  // What the outline decides on has come back; what a node reports is to
  // be read once it has.
  bool decided = false, wantDetail = false;
  int inFlight = 0;  // calls of the pipeline not yet answered
};

// The children one AXChildren read returned: read ahead of the walk in
// growing runs, so a walk that stops early has not read them all.
struct Siblings {
  uint64_t epoch = 0;
  std::vector<std::weak_ptr<AXElement>> items;
  size_t readUpTo = 0;
  size_t order = 0;  // among the lists read in this observation
};

// The top-level window an element was reached through: where a toolkit
// whose extents are window-relative places it, read once per observation.
struct TopWindow {
  std::string bus, path;
  pid_t pid = 0;
  uint64_t epoch = 0;
  std::optional<Rect> content;  // root pixels
  // A GTK 4 popover: its elements are placed relative to it, and it is a
  // popup window of its own; the window it opens from serves until that
  // popup is found.
  std::shared_ptr<TopWindow> openedFrom;
};

class Node : public AXElement {
 public:
  enum class Kind { Application, SystemWide, Element };
  Node(std::string b, std::string p, pid_t id, Kind k, std::shared_ptr<int> timeout)
      : bus(std::move(b)), path(std::move(p)), pid(id), kind(k), timeoutMs(std::move(timeout)) {}
  const std::string bus;  // empty: not on the accessibility bus
  const std::string path;
  const pid_t pid;
  const Kind kind;
  // Shared with the elements reached from this one, as a messaging timeout
  // set on an application bounds the calls to all its elements.
  std::shared_ptr<int> timeoutMs;
  Memo memo;
  std::shared_ptr<Siblings> siblings;
  size_t siblingIndex = 0;
  // Shared with the elements reached from this one; a popover becomes its
  // own once its role is known.
  mutable std::shared_ptr<TopWindow> top;
};

Node* cast(const AXElementRef& e) { return dynamic_cast<Node*>(e.get()); }

bool has(uint64_t states, AtspiStateType s) { return (states >> static_cast<unsigned>(s)) & 1u; }

AXResult fail(int code) { return AXResult{code, {}}; }
AXResult ok(AXValue v) { return AXResult{axerr::kSuccess, std::move(v)}; }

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

Args screenCoords() { return Args().u(ATSPI_COORD_TYPE_SCREEN); }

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
Args property(const char* iface, const char* name) { return Args().s(iface).s(name); }

unsigned interfaceBit(std::string_view iface) {
  if (iface == kAction) return kHasAction;
  if (iface == kComponent) return kHasComponent;
  if (iface == kText) return kHasText;
  if (iface == kEditableText) return kHasEditableText;
  if (iface == kValueIface) return kHasValue;
  return 0;
}


// What the application's cache interface tells of one of its objects.
struct CacheItem {
  uint32_t role = 0;
  uint64_t states = 0;
  unsigned ifaces = 0;
  std::string name, description;
  int childCount = -1;
  std::vector<std::pair<int, std::string>> children;  // index in parent, path
};

// Every object the application has made accessible, by path, from one
// GetItems call; read once per observation.
struct AppCache {
  uint64_t epoch = 0;
  std::unordered_map<std::string, CacheItem> items;
};

// What reading an application's cache cost the last time.
struct CacheCost {
  std::chrono::steady_clock::duration took{};
  bool timedOut = false;
  std::chrono::steady_clock::time_point at;
};

// Reads of a cache reply as libdbus holds it; the reply's signature was
// checked, so each value is of the type asked.
const char* nextString(DBusMessageIter* it) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(it, &text);
  dbus_message_iter_next(it);
  return text;
}

template <typename T>
T nextBasic(DBusMessageIter* it) {
  T value{};
  dbus_message_iter_get_basic(it, &value);
  dbus_message_iter_next(it);
  return value;
}

// An (so) reference: its bus name and path.
std::pair<const char*, const char*> nextReference(DBusMessageIter* it) {
  DBusMessageIter sub;
  dbus_message_iter_recurse(it, &sub);
  dbus_message_iter_next(it);
  const char* bus = nextString(&sub);
  return {bus, nextString(&sub)};
}

void parseCache(DBusMessage* reply, AppCache& cache) {
  if (std::string_view(dbus_message_get_signature(reply)) != "a((so)(so)(so)iiassusau)") return;
  DBusMessageIter top, list;
  dbus_message_iter_init(reply, &top);
  dbus_message_iter_recurse(&top, &list);
  std::vector<std::tuple<std::string, int, std::string>> parents;  // parent path, index, path
  for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&list)) {
    DBusMessageIter entry, sub;
    dbus_message_iter_recurse(&list, &entry);
    const auto [bus, path] = nextReference(&entry);
    nextReference(&entry);  // the application
    const auto [parentBus, parentPath] = nextReference(&entry);
    const auto index = nextBasic<dbus_int32_t>(&entry);
    const auto children = nextBasic<dbus_int32_t>(&entry);
    unsigned ifaces = 0;
    dbus_message_iter_recurse(&entry, &sub);
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) ifaces |= interfaceBit(nextString(&sub));
    dbus_message_iter_next(&entry);
    const char* name = nextString(&entry);
    const auto role = nextBasic<dbus_uint32_t>(&entry);
    const char* description = nextString(&entry);
    uint64_t states = 0;
    dbus_message_iter_recurse(&entry, &sub);
    for (unsigned i = 0; i < 2 && dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_UINT32; ++i)
      states |= uint64_t{nextBasic<dbus_uint32_t>(&sub)} << (32 * i);
    CacheItem& item = cache.items[path];
    item.role = role;
    item.states = states;
    item.ifaces = ifaces;
    item.name = name;
    item.description = description;
    item.childCount = children;
    if (std::strcmp(parentBus, bus) == 0 && index >= 0) parents.emplace_back(parentPath, index, path);
  }
  for (auto& [parent, index, path] : parents)
    if (const auto it = cache.items.find(parent); it != cache.items.end())
      it->second.children.emplace_back(index, std::move(path));
  for (auto& [path, item] : cache.items) std::sort(item.children.begin(), item.children.end());
}

// The children the cache knows of, when they are all of them: an object
// the application has not yet made accessible is not in it.
std::optional<std::vector<std::pair<std::string, std::string>>> cachedChildren(const std::string& bus,
                                                                             const CacheItem& item) {
  if (item.childCount < 0 || item.children.size() != static_cast<size_t>(item.childCount)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(item.children.size());
  for (size_t i = 0; i < item.children.size(); ++i) {
    if (item.children[i].first != static_cast<int>(i)) return std::nullopt;
    out.emplace_back(bus, item.children[i].second);
  }
  return out;
}

// The interfaces of an (as) reply, as bits.
std::optional<unsigned> replyInterfaces(const Reply& r) {
  const auto names = replyTexts(r);
  if (!names) return std::nullopt;
  unsigned bits = 0;
  for (const std::string& name : *names) bits |= interfaceBit(name);
  return bits;
}

// The placeholder-text attribute of an (a{ss}) reply; none without one.
std::optional<std::string> placeholderOf(const Reply& r) {
  const auto dict = replyDictionary(r);
  if (!dict) return std::nullopt;
  const auto it = dict->find("placeholder-text");
  const auto* text = it == dict->end() ? nullptr : std::get_if<std::string>(&it->second);
  return text ? std::optional(*text) : std::nullopt;
}

// A destroyed GTK widget answers (-1, -1, -1, -1) instead of an error.
void storeExtents(Memo& m, const Reply& r) {
  if (!r.ok()) {
    m.extentsCode = r.code();
    return;
  }
  const auto q = atspi::replyQuad(r);
  if (!q || *q == std::array<int32_t, 4>{-1, -1, -1, -1})
    m.extentsCode = axerr::kInvalidElement;
  else
    m.extents = Extents{(*q)[0], (*q)[1], (*q)[2], (*q)[3]};
}

void storeRole(Memo& m, const Reply& r) {
  if (!r.ok()) {
    m.roleCode = r.code();
    return;
  }
  m.role = atspi::replyNumber(r);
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

// Calls to applications by method and role of the element asked, written
// on standard error once per observation; only in a build configured to
// measure them.
class CallTally {
 public:
#ifdef VANTOR_AX_CALL_STATS
  void add(const char* method, const char* role, bool batched) {
    ++counts_[{batched ? method : std::string(method) + "(1)", role}];
  }
  void flush() {
    size_t total = 0;
    for (const auto& [key, count] : counts_) {
      std::fprintf(stderr, "vantor-agent: calls %-14s %-22s %zu\n", key.first.c_str(), key.second.c_str(), count);
      total += count;
    }
    if (total) std::fprintf(stderr, "vantor-agent: calls total %zu\n", total);
    counts_.clear();
  }

 private:
  std::map<std::pair<std::string, std::string>, size_t> counts_;
#else
  void add(const char*, const char*, bool) {}
  void flush() {}
#endif
};

class AtspiService : public AccessibilityService {
 public:
  explicit AtspiService(DesktopGeometry geometry) : geometry_(std::move(geometry)) {}

  AXElementRef createApplication(pid_t pid) override {
    newEpoch();
    std::string found;
    for (const std::string& name : applications())
      if (bus_.pidOf(name) == pid) found = name;
    return std::make_shared<Node>(found, kRootPath, pid, Node::Kind::Application, std::make_shared<int>(kDefaultTimeoutMs));
  }

  AXElementRef createSystemWide() override {
    newEpoch();
    return std::make_shared<Node>("", "", 0, Node::Kind::SystemWide, std::make_shared<int>(kDefaultTimeoutMs));
  }

  void setMessagingTimeout(const AXElementRef& element, float seconds) override {
    Node* n = cast(element);
    if (!n || !(seconds > 0)) return;
    *n->timeoutMs = static_cast<int>(std::min(3600000.0, std::ceil(static_cast<double>(seconds) * 1000)));
  }

  AXResult copyAttributeValue(const AXElementRef& element, const std::string& attribute) override;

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
    readAhead(element);
    std::vector<std::string> out;
    for (const std::string& name : atspiActions(*n)) {
      const std::string mapped = atspi::actionName(name);
      if (std::find(out.begin(), out.end(), mapped) == out.end()) out.push_back(mapped);
    }
    return out;
  }

  AXResult elementAtPosition(const AXElementRef& systemWide, float x, float y) override;

  std::optional<pid_t> pid(const AXElementRef& element) override {
    Node* n = cast(element);
    if (!n || n->kind == Node::Kind::SystemWide) return std::nullopt;
    return n->pid;
  }

  int performAction(const AXElementRef& element, const std::string& action) override;
  int setAttributeValue(const AXElementRef& element, const std::string& attribute, const AXValue& value) override;

 private:
  Reply call(Node& n, const char* iface, const char* method, const Args& args, const char* type) {
    tally(&n, method, false);
    connect(n);
    return bus_.call(n.bus, n.path, iface, method, args, type, *n.timeoutMs);
  }
  Memo& memo(Node& n) {
    if (std::chrono::steady_clock::now() - epochStart_ > kMemoLifetime) newEpoch();
    if (n.memo.epoch != epoch_) {
      n.memo = Memo{};
      n.memo.epoch = epoch_;
      fromCache(n);
    }
    return n.memo;
  }
  void fromCache(Node& n) {
    const auto c = caches_.find(n.bus);
    if (c == caches_.end() || c->second.epoch != epoch_) return;
    const auto it = c->second.items.find(n.path);
    if (it == c->second.items.end()) return;
    const CacheItem& item = it->second;
    Memo& m = n.memo;
    m.role = item.role;
    m.states = item.states;
    m.ifaces = item.ifaces;
    m.name = item.name;
    m.description = item.description;
    m.childCount = item.childCount;
    m.children = cachedChildren(n.bus, item);
  }
  void loadCache(const std::string& bus, int timeoutMs);
  bool cacheWorthReading(const std::string& bus);
  // One desktop origin serves an observation: asking the display server
  // for each frame cost a read of its connection per element.
  Point origin() {
    if (originEpoch_ != epoch_) {
      originAt_ = geometry_.origin();
      originEpoch_ = epoch_;
    }
    return originAt_;
  }
  void newEpoch() {
    tally_.flush();
    bus_.newRequest();
    ++epoch_;
    outlined_ = 0;
    lists_.clear();
    epochStart_ = std::chrono::steady_clock::now();
  }
  AXElementRef child(const Node& from, const std::string& bus, const std::string& path) {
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
  bool popoverRole(const Node& n) {
    const auto& r = n.memo.role;
    return n.kind == Node::Kind::Element && n.memo.epoch == epoch_ && r &&
           (*r == ATSPI_ROLE_MENU || *r == ATSPI_ROLE_POPUP_MENU) && faults_.count(n.bus) &&
           (faults_[n.bus] & atspi::kWindowRelativeExtents);
  }
  std::shared_ptr<TopWindow> popoverOf(const Node& n) {
    if (n.top && n.top->openedFrom && n.top->path == n.path) return n.top;
    auto made = std::make_shared<TopWindow>(TopWindow{n.bus, n.path, n.pid});
    made->openedFrom = n.top;
    n.top = made;
    return made;
  }
  unsigned faults(const std::string& bus, int timeoutMs);
  // Where the element's toolkit puts the origin of its extents, in root
  // pixels: the screen's, or its window's content.
  Point extentsOrigin(Node& n);
  std::optional<Rect> windowContent(TopWindow& top);
  // The element's extents in root pixels; a top-level window whose own are
  // unknown has those of its X window.
  std::optional<Extents> screenExtents(Node& n, int* code);
  bool showingAt(Node& n, int x, int y);
  bool shown(Node& n, uint64_t states) {
    return has(states, ATSPI_STATE_SHOWING) ||
           (has(states, ATSPI_STATE_VISIBLE) && (faults(n.bus, *n.timeoutMs) & atspi::kNoShowingState));
  }
  AXResult hitTest(AXElementRef from, int x, int y);
  AXResult openMenuAt(const AXElementRef& window, int x, int y);
  AXResult focusedByWalk(const AXElementRef& window);

  std::vector<std::string> applications();
  std::optional<uint32_t> role(Node& n, int* code);
  std::optional<uint64_t> states(Node& n, int* code);
  unsigned ifaces(Node& n);
  std::optional<Extents> extents(Node& n, int* code);
  Reply property(Node& n, const char* iface, const char* name);
  std::optional<std::string> stringProperty(Node& n, const char* name, int* code);
  std::vector<AXElementRef> children(Node& n, int* code);
  // Children read to be visited: what a visit asks of each is read for
  // many at once when the first of them is visited, not before, so a walk
  // that stops early has not read the children of every node it saw.
  std::vector<AXElementRef> childrenToVisit(Node& n, int* code) {
    auto list = children(n, code);
    auto siblings = std::make_shared<Siblings>();
    siblings->epoch = epoch_;
    siblings->order = lists_.size();
    lists_.push_back(siblings);
    for (size_t i = 0; i < list.size(); ++i) {
      Node* c = cast(list[i]);
      c->siblings = siblings;
      c->siblingIndex = i;
      siblings->items.push_back(list[i]);
    }
    return list;
  }
  std::vector<std::string> atspiActions(Node& n);
  AXResult value(Node& n);
  AXResult windowOf(Node& app, bool focusedOnly);
  AXResult menuBar(Node& app);
  AXResult focusedElement(Node& systemWide);
  std::vector<AXElementRef> windows(Node& app, int* code);
  // Ask what the walk decides on, and for the showing ones also what a
  // node reports, without waiting for the replies.
  // withCache: the elements are children the walk reads in turn, and the
  // application's cache is read first if it is not yet.
  void outline(const std::vector<AXElementRef>& elements, bool withCache = false);
  void askDetail(const AXElementRef& element);
  void requestDetail(const AXElementRef& element);
  void readAhead(const AXElementRef& element, bool detailed = false);
  void readRun(Siblings& s, size_t from);
  // The observation's pipeline; the one of an earlier observation is
  // dropped with its calls, unless replies are being handled.
  atspi::Pipeline& pipeline() {
    if (!pipeline_ || (pipelineEpoch_ != epoch_ && pumping_ == 0)) {
      pipeline_.reset();
      pipeline_ = std::make_unique<atspi::Pipeline>(bus_, kMaxInFlight);
      pipelineEpoch_ = epoch_;
    }
    return *pipeline_;
  }
  // Waits until the calls asked of the element have been answered.
  void settle(Node& n) {
    if (n.memo.inFlight <= 0 || !pipeline_) return;
    struct Pumping {
      int& depth;
      explicit Pumping(int& d) : depth(d) { ++depth; }
      ~Pumping() { --depth; }
    } pumping(pumping_);
    const int64_t since = atspi::nowUs();
    while (n.memo.epoch == epoch_ && n.memo.inFlight > 0) {
      // Its calls went with an earlier observation's pipeline.
      if (!pipeline_->pump(since)) n.memo.inFlight = 0;
    }
  }
  Memo& settled(Node& n) {
    Memo& m = memo(n);
    settle(n);
    return m;
  }
  // Calls to an application go over its own connection once it is open.
  void connect(const Node& n) {
    if (n.kind != Node::Kind::SystemWide && !n.bus.empty()) bus_.peer(n.bus, *n.timeoutMs);
  }
  // The element when what flag stands for is yet to be read of it in this
  // observation, marked as read; else null.
  Node* unread(const AXElementRef& element, bool Memo::*flag) {
    Node* n = cast(element);
    if (!n || n->kind != Node::Kind::Element || memo(*n).*flag) return nullptr;
    n->memo.*flag = true;
    connect(*n);
    return n;
  }
  // A batched call whose reply the element keeps, if it comes in the same
  // observation.
  void ask(const AXElementRef& element, const char* iface, const char* method, Args args, const char* type,
           std::function<void(Memo&, const Reply&)> store) {
    Node* n = cast(element);
    tally(n, method);
    ++n->memo.inFlight;
    pipeline().add({n->bus, n->path, iface, method, std::move(args), type, *n->timeoutMs,
                    [this, element, n, epoch = epoch_, store = std::move(store)](const Reply& r) {
                      if (epoch != epoch_ || n->memo.epoch != epoch) return;
                      store(n->memo, r);
                      --n->memo.inFlight;
                    }});
  }

  DesktopGeometry geometry_;
  atspi::Bus bus_;
  std::map<std::string, unsigned> faults_;  // by application bus name
  std::map<std::string, AppCache> caches_;  // by application bus name
  std::map<std::string, CacheCost> cacheCosts_;  // likewise
  uint64_t epoch_ = 1;
  size_t outlined_ = 0;  // elements read ahead in this observation
  Point originAt_;
  uint64_t originEpoch_ = 0;
  CallTally tally_;
  // batched: the call went in a pipeline, with others in flight.
  void tally(const Node* n, const char* method, bool batched = true) {
    tally_.add(method, n && n->memo.epoch == epoch_ && n->memo.role ? atspi::roleNames(*n->memo.role).role : "?",
               batched);
  }
  std::chrono::steady_clock::time_point epochStart_ = std::chrono::steady_clock::now();
  // The sibling lists of this observation in the order they were read: a
  // breadth-first walk visits them in that order.
  std::vector<std::weak_ptr<Siblings>> lists_;
  // After bus_: its calls go through it.
  std::unique_ptr<atspi::Pipeline> pipeline_;
  uint64_t pipelineEpoch_ = 0;
  int pumping_ = 0;
};

std::vector<std::string> AtspiService::applications() {
  std::vector<std::string> out;
  tally(nullptr, "GetChildren", false);
  const auto names = replyReferences(bus_.call(kRegistry, kRootPath, kAccessible, "GetChildren", {}, "(a(so))", 1000));
  if (!names) return out;
  for (const auto& [name, path] : *names)
    if (bus_.pidOf(name) != getpid()) out.push_back(name);
  return out;
}

std::optional<uint32_t> AtspiService::role(Node& n, int* code) {
  Memo& m = settled(n);
  if (!m.role && !m.roleCode) storeRole(m, call(n, kAccessible, "GetRole", {}, "(u)"));
  if (code) *code = m.roleCode;
  return m.role;
}

std::optional<uint64_t> AtspiService::states(Node& n, int* code) {
  Memo& m = settled(n);
  if (!m.states && !m.statesCode) storeStates(m, call(n, kAccessible, "GetState", {}, "(au)"));
  if (code) *code = m.statesCode;
  return m.states;
}

unsigned AtspiService::ifaces(Node& n) {
  Memo& m = settled(n);
  if (!m.ifaces && !m.ifacesCode) storeInterfaces(m, call(n, kAccessible, "GetInterfaces", {}, "(as)"));
  return m.ifaces.value_or(0);
}

std::optional<Extents> AtspiService::extents(Node& n, int* code) {
  Memo& m = settled(n);
  if (!m.extents && !m.extentsCode) {
    storeExtents(m, call(n, kComponent, "GetExtents", screenCoords(), "((iiii))"));
  }
  if (code) *code = m.extentsCode;
  return m.extents;
}

Reply AtspiService::property(Node& n, const char* iface, const char* name) {
  return call(n, kProperties, "Get", atspi::property(iface, name), "(v)");
}

std::optional<std::string> AtspiService::stringProperty(Node& n, const char* name, int* code) {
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

std::vector<AXElementRef> AtspiService::children(Node& n, int* code) {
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

std::vector<std::string> AtspiService::atspiActions(Node& n) {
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

AXResult AtspiService::value(Node& n) {
  if (settled(n).value) return *n.memo.value;
  int code = 0;
  const auto r = role(n, &code);
  if (!r) return fail(code);
  // A password field's text is never read, so it cannot leak from here.
  if (atspi::isPasswordRole(*r)) return fail(axerr::kAttributeUnsupported);
  if (atspi::isToggleRole(*r)) {
    const auto s = states(n, &code);
    if (!s) return fail(code);
    return ok({has(*s, ATSPI_STATE_CHECKED)});
  }
  const unsigned i = ifaces(n);
  if (i & kHasValue) {
    const Reply v = property(n, kValueIface, "CurrentValue");
    if (!v.ok()) return fail(v.code());
    const auto d = replyDouble(v);
    return d ? ok({*d}) : fail(axerr::kNoValue);
  }
  if (i & kHasText) {
    const Reply t = call(n, kText, "GetText", Args().i(0).i(-1), "(s)");
    if (!t.ok()) return fail(t.code());
    return textValue(replyText(t).value_or(""));
  }
  return fail(axerr::kAttributeUnsupported);
}

std::vector<AXElementRef> AtspiService::windows(Node& app, int* code) {
  std::vector<AXElementRef> out;
  for (AXElementRef& c : children(app, code)) {
    const auto r = role(*cast(c), nullptr);
    if (r && atspi::isWindowRole(*r)) out.push_back(std::move(c));
  }
  return out;
}

// The window with the ACTIVE state, else (unless focusedOnly) the first
// showing one.
AXResult AtspiService::windowOf(Node& app, bool focusedOnly) {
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
AXResult AtspiService::menuBar(Node& app) {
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

AXResult AtspiService::focusedElement(Node& systemWide) {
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

bool AtspiService::cacheWorthReading(const std::string& bus) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = cacheCosts_.begin(); it != cacheCosts_.end();)
    it = now - it->second.at >= kCacheCostMemory ? cacheCosts_.erase(it) : std::next(it);
  const auto it = cacheCosts_.find(bus);
  if (it == cacheCosts_.end()) return outlined_ >= kLargeObservation;
  const CacheCost& cost = it->second;
  return !cost.timedOut && (cost.took <= kCheapCache || outlined_ >= static_cast<size_t>(cost.took / kSavedPerElement));
}

void AtspiService::loadCache(const std::string& bus, int timeoutMs) {
  AppCache& cache = caches_[bus];
  if (cache.epoch == epoch_ || !cacheWorthReading(bus)) return;
  // One observation's worth, of the applications it reads.
  for (auto it = caches_.begin(); it != caches_.end();)
    it = it->second.epoch == epoch_ || it->first == bus ? std::next(it) : caches_.erase(it);
  cache = AppCache{};
  cache.epoch = epoch_;
  // Answered only on the application's own connection.
  if (!bus_.peer(bus, timeoutMs)) return;
  tally(nullptr, "GetItems", false);
  // A long list takes a large application a while: its timeout is no sign
  // that the application stopped, which the calls that follow tell.
  int code = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto reply = bus_.callPeer(bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", timeoutMs, false, &code);
  const auto end = std::chrono::steady_clock::now();
  // A stalled application is answered at once without being asked: that
  // tells nothing of its cache.
  const bool timedOut = !reply && code == axerr::kCannotComplete;
  if (!timedOut || end - start >= std::chrono::milliseconds(timeoutMs)) {
    cacheCosts_[bus] = {end - start, timedOut, end};
    // It goes on listing, and the calls behind the list wait for it.
    if (timedOut) bus_.busyFor(bus, kListingAfterTimeout);
  }
  if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN) parseCache(reply.get(), cache);
}

void AtspiService::outline(const std::vector<AXElementRef>& elements, bool withCache) {
  if (elements.empty()) return;
  // Read at a walk's first children: it gives role, states, interfaces,
  // name, description and children of each element for less than asking;
  // one element read alone (a hit test, the focus) costs less without it.
  if (withCache)
    for (const AXElementRef& element : elements)
      if (Node* n = cast(element); n && n->kind == Node::Kind::Element) loadCache(n->bus, *n->timeoutMs);
  for (const AXElementRef& element : elements) {
    Node* n = unread(element, &Memo::outlined);
    if (!n) continue;
    ++outlined_;
    const Memo& known = n->memo;
    const auto call = std::bind_front(&AtspiService::ask, this, element);
    // Role, states, interfaces and the child count decide what the second
    // round asks: it starts once the calls for those that the cache did not
    // give have answered, and the issuing below counts as one more.
    auto left = std::make_shared<int>(1);
    const bool visibleShows = faults(n->bus, *n->timeoutMs) & atspi::kNoShowingState;
    auto secondRound = [this, call, element, n, left, visibleShows] {
      if (--*left > 0) return;
      Memo& m = n->memo;
      m.decided = true;
      // A walk neither enters nor reports a menu below its roots: what
      // else it has is read only when asked for.
      if (m.role == ATSPI_ROLE_MENU && !m.wantDetail) return;
      const unsigned ifaces = m.ifaces.value_or(0);
      if ((ifaces & kHasAction) && !m.actions)
        call(kAction, "GetActions", Args(), "(a(sss))",
             [](Memo& mm, const atspi::Reply& r) { mm.actions = replyFirstTexts(r); });
      if (m.children) {
      } else if (m.childCount == 0) {
        m.children.emplace();
      } else if (m.childCount) {
        call(kAccessible, "GetChildren", Args(), "(a(so))",
             [](Memo& mm, const atspi::Reply& r) { mm.children = replyReferences(r); });
      }
      // Even what is not showing: GTK gives a hidden widget a frame on
      // screen, and the walk asks for it.
      if ((ifaces & kHasComponent) && !m.extents && !m.extentsCode)
        call(kComponent, "GetExtents", screenCoords(), "((iiii))", storeExtents);
      // What is not showing is seldom reported.
      if (m.wantDetail || (m.states && (has(*m.states, ATSPI_STATE_SHOWING) ||
                                        (visibleShows && has(*m.states, ATSPI_STATE_VISIBLE)))))
        askDetail(element);
    };
    for (auto [method, type, store, have] :
         {std::tuple{"GetRole", "(u)", &storeRole, known.role.has_value()},
          std::tuple{"GetState", "(au)", &storeStates, known.states.has_value()},
          std::tuple{"GetInterfaces", "(as)", &storeInterfaces, known.ifaces.has_value()}}) {
      if (have) continue;
      ++*left;
      call(kAccessible, method, Args(), type, [secondRound, store = store](Memo& m, const atspi::Reply& r) {
        store(m, r);
        secondRound();
      });
    }
    if (!known.name && (faults(n->bus, *n->timeoutMs) & atspi::kNoPropertyBatch)) {
      for (auto [key, field] : {std::pair{"Name", &Memo::name}, std::pair{"Description", &Memo::description}}) {
        ++*left;
        call(kProperties, "Get", atspi::property(kAccessible, key), "(v)",
             [field = field, secondRound](Memo& m, const atspi::Reply& r) {
               m.*field = atspi::replyText(r).value_or("");
               secondRound();
             });
      }
      ++*left;
      call(kProperties, "Get", atspi::property(kAccessible, "ChildCount"), "(v)",
           [secondRound](Memo& m, const atspi::Reply& r) {
             if (const auto count = replyInt(r)) m.childCount = *count;
             secondRound();
           });
    } else if (!known.name) {
      ++*left;
      call(kProperties, "GetAll", Args().s(kAccessible), "(a{sv})", [secondRound](Memo& m, const atspi::Reply& r) {
        if (const auto dict = replyDictionary(r)) {
          auto text = [&](const char* key) {
            const auto it = dict->find(key);
            const auto* s = it == dict->end() ? nullptr : std::get_if<std::string>(&it->second);
            return s ? *s : std::string();
          };
          m.name = text("Name");
          m.description = text("Description");
          m.identifier = text("AccessibleId");
          if (const auto it = dict->find("ChildCount"); it != dict->end())
            if (const auto* count = std::get_if<int32_t>(&it->second)) m.childCount = *count;
        }
        secondRound();
      });
    }
    secondRound();
  }
}

// What a node reports beyond what the walk decides on.
void AtspiService::askDetail(const AXElementRef& element) {
  Node* n = cast(element);
  Memo& m = n->memo;
  if (m.detailed) return;
  m.detailed = true;
  const auto call = std::bind_front(&AtspiService::ask, this, element);
  if (!m.identifier)
    call(kProperties, "Get", atspi::property(kAccessible, "AccessibleId"), "(v)",
         [](Memo& mm, const atspi::Reply& r) {
           if (auto text = atspi::replyText(r)) mm.identifier = std::move(text);
         });
  if (!m.role || !m.states || !m.ifaces) return;  // the readers ask on their own
  // Only editable text has a placeholder.
  if (!(*m.ifaces & kHasEditableText)) {
    m.placeholder.emplace();
  } else if (!m.placeholder) {
    call(kAccessible, "GetAttributes", Args(), "(a{ss})", [](Memo& mm, const atspi::Reply& r) {
      if (r.ok()) mm.placeholder = placeholderOf(r);
    });
  }
  if (m.value) return;
  if (atspi::isPasswordRole(*m.role)) {
    m.value = fail(axerr::kAttributeUnsupported);
  } else if (atspi::isToggleRole(*m.role)) {
    m.value = ok({has(*m.states, ATSPI_STATE_CHECKED)});
  } else if (*m.ifaces & kHasValue) {
    call(kProperties, "Get", atspi::property(kValueIface, "CurrentValue"), "(v)",
         [](Memo& mm, const atspi::Reply& r) {
           if (const auto d = r.ok() ? replyDouble(r) : std::nullopt) mm.value = ok({*d});
         });
  } else if (*m.ifaces & kHasText) {
    call(kText, "GetText", Args().i(0).i(-1), "(s)", [](Memo& mm, const atspi::Reply& r) {
      if (auto text = atspi::replyText(r)) mm.value = textValue(std::move(*text));
    });
  } else {
    m.value = fail(axerr::kAttributeUnsupported);
  }
}

void AtspiService::requestDetail(const AXElementRef& element) {
  Node* n = cast(element);
  if (!n || n->kind != Node::Kind::Element) return;
  Memo& m = memo(*n);
  if (m.detailed) return;
  if (!m.outlined) outline({element});
  if (m.decided)
    askDetail(element);
  else
    m.wantDetail = true;
}

// A run of siblings from one on: as long as all the runs before it, at
// least kFirstReadAhead.
void AtspiService::readRun(Siblings& s, size_t from) {
  const size_t to = std::min(s.items.size(), from + std::max(kFirstReadAhead, from));
  std::vector<AXElementRef> run;
  for (size_t i = from; i < to; ++i)
    if (AXElementRef e = s.items[i].lock()) run.push_back(std::move(e));
  s.readUpTo = to;
  outline(run, true);
}

// Siblings are asked for in growing runs ahead of the walk, and the first
// run of the next list once this one is all asked for, in a large
// observation; the walk waits only for the element it reads.
void AtspiService::readAhead(const AXElementRef& element, bool detailed) {
  Node& n = *cast(element);
  if (const std::shared_ptr<Siblings> s = n.siblings; s && s->epoch == epoch_) {
    s->readUpTo = std::max(s->readUpTo, n.siblingIndex);
    while (s->readUpTo < s->items.size() && n.siblingIndex + kLookAhead >= s->readUpTo) readRun(*s, s->readUpTo);
    if (s->readUpTo == s->items.size() && n.siblingIndex + kLookAhead >= s->readUpTo &&
        outlined_ >= kLargeObservation)
      for (size_t i = s->order + 1; i < lists_.size(); ++i) {
        const std::shared_ptr<Siblings> next = lists_[i].lock();
        if (!next || next->items.empty()) continue;
        if (next->readUpTo == 0) readRun(*next, 0);
        break;
      }
  }
  if (detailed) requestDetail(element);
  settle(n);
}

AXResult AtspiService::copyAttributeValue(const AXElementRef& element, const std::string& attribute) {
  Node* n = cast(element);
  if (!n) return fail(axerr::kIllegalArgument);
  readAhead(element, attribute == "AXValue" || attribute == "AXIdentifier" || attribute == "AXPlaceholderValue");
  if (n->kind == Node::Kind::SystemWide) {
    if (attribute == "AXFocusedUIElement") return focusedElement(*n);
    if (attribute == "AXRole") return ok({std::string("AXSystemWide")});
    return fail(axerr::kAttributeUnsupported);
  }
  if (n->bus.empty()) return fail(axerr::kInvalidElement);
  int code = 0;
  if (attribute == "AXRole" || attribute == "AXSubrole") {
    const auto r = role(*n, &code);
    if (!r) return fail(code);
    bool singleLine = false;
    if (*r == ATSPI_ROLE_TEXT) {
      const auto st = states(*n, nullptr);
      // Qt and GTK 4 mark the multi-line ones only.
      singleLine = st && (has(*st, ATSPI_STATE_SINGLE_LINE) || !has(*st, ATSPI_STATE_MULTI_LINE));
    }
    const atspi::RoleNames names = atspi::roleNames(*r, singleLine);
    const std::string text = attribute == "AXRole" ? names.role : names.subrole;
    if (text.empty()) return fail(axerr::kNoValue);
    return ok({text});
  }
  if (attribute == "AXTitle" || attribute == "AXDescription" || attribute == "AXIdentifier") {
    const char* name = attribute == "AXTitle" ? "Name" : attribute == "AXDescription" ? "Description" : "AccessibleId";
    const auto s = stringProperty(*n, name, &code);
    if (!s) return fail(code);
    return ok({*s});
  }
  if (attribute == "AXValue") return value(*n);
  if (attribute == "AXEnabled" || attribute == "AXFocused" || attribute == "AXSelected" ||
      attribute == "AXExpanded") {
    const auto s = states(*n, &code);
    if (!s) return fail(code);
    // GTK 4 sets SENSITIVE and never ENABLED; other toolkits set both.
    if (attribute == "AXEnabled") return ok({has(*s, ATSPI_STATE_ENABLED) || has(*s, ATSPI_STATE_SENSITIVE)});
    if (attribute == "AXFocused") return ok({has(*s, ATSPI_STATE_FOCUSED)});
    if (attribute == "AXSelected") return ok({has(*s, ATSPI_STATE_SELECTED)});
    if (!has(*s, ATSPI_STATE_EXPANDABLE)) return fail(axerr::kAttributeUnsupported);
    return ok({has(*s, ATSPI_STATE_EXPANDED)});
  }
  if (attribute == "AXPlaceholderValue") {
    if (const auto& p = settled(*n).placeholder) return *p ? ok({**p}) : fail(axerr::kNoValue);
    const Reply r = call(*n, kAccessible, "GetAttributes", {}, "(a{ss})");
    if (!r.ok()) return fail(r.code());
    const auto p = placeholderOf(r);
    return p ? ok({*p}) : fail(axerr::kNoValue);
  }
  if (attribute == "AXPosition" || attribute == "AXSize") {
    const auto e = screenExtents(*n, &code);
    if (!e) return fail(code);
    if (attribute == "AXSize") return ok({Size{static_cast<double>(e->w), static_cast<double>(e->h)}});
    const Point o = origin();
    return ok({Point{e->x - o.x, e->y - o.y}});
  }
  if (attribute == "AXChildren") {
    auto list = childrenToVisit(*n, &code);
    if (code) return fail(code);
    AXList values(list.size());
    for (size_t i = 0; i < list.size(); ++i) values[i].v = std::move(list[i]);
    return ok({std::move(values)});
  }
  if (attribute == "AXParent") {
    const Reply r = property(*n, kAccessible, "Parent");
    if (!r.ok()) return fail(r.code());
    // The registry above an application is no element of it.
    if (const auto parent = replyReference(r);
        parent && n->kind == Node::Kind::Element && parent->second != kNullPath)
      return ok({child(*n, parent->first, parent->second)});
    return fail(axerr::kNoValue);
  }
  if (n->kind == Node::Kind::Application) {
    if (attribute == "AXFocusedWindow") return windowOf(*n, false);
    if (attribute == "AXWindows") {
      auto list = windows(*n, &code);
      if (code) return fail(code);
      AXList values(list.size());
      for (size_t i = 0; i < list.size(); ++i) values[i].v = std::move(list[i]);
      return ok({std::move(values)});
    }
    if (attribute == "AXMenuBar") return menuBar(*n);
  }
  return fail(axerr::kAttributeUnsupported);
}

AXResult AtspiService::elementAtPosition(const AXElementRef&, float x, float y) {
  const Point o = origin();
  const int sx = static_cast<int>(std::floor(x + o.x)), sy = static_cast<int>(std::floor(y + o.y));
  // Only the application whose window the display server shows there: a
  // window behind it, or one whose extents are wrong, never answers.
  std::optional<WindowAtPoint> at;
  if (geometry_.windowAt) at = geometry_.windowAt(Point{static_cast<double>(sx), static_cast<double>(sy)});
  // Active windows first: without the stacking order they are the likeliest
  // to be on top.
  std::vector<AXElementRef> candidates, others;
  for (const std::string& name : applications()) {
    const pid_t pid = bus_.pidOf(name);
    if (at && at->pid && pid != *at->pid) continue;
    if (bus_.stalled(name)) continue;
    Node app(name, kRootPath, pid, Node::Kind::Application, std::make_shared<int>(300));
    int code = 0;
    for (AXElementRef& w : children(app, &code)) {
      Node& n = *cast(w);
      const auto r = role(n, nullptr);
      if (!r) continue;
      // Qt shows an open menu as a top-level of its own.
      if (*r == ATSPI_ROLE_MENU || *r == ATSPI_ROLE_POPUP_MENU) {
        if (at && at->popup && showingAt(n, sx, sy)) return hitTest(w, sx, sy);
        continue;
      }
      if (!atspi::isWindowRole(*r)) continue;
      const auto s = states(n, nullptr);
      if (!s || !has(*s, ATSPI_STATE_SHOWING)) continue;
      // An open menu is a window of its own on the screen, but GTK keeps
      // its items under the menu's item in the window's tree.
      if (at && at->popup)
        if (AXResult item = openMenuAt(w, sx, sy); item.ok()) return item;
      if (!showingAt(n, sx, sy)) continue;
      (has(*s, ATSPI_STATE_ACTIVE) ? candidates : others).push_back(std::move(w));
    }
  }
  candidates.insert(candidates.end(), others.begin(), others.end());
  if (candidates.empty()) return fail(axerr::kNoValue);
  return hitTest(candidates.front(), sx, sy);
}

bool AtspiService::showingAt(Node& n, int x, int y) {
  const auto s = states(n, nullptr);
  if (!s || !shown(n, *s)) return false;
  const auto e = screenExtents(n, nullptr);
  return e && e->w > 0 && e->h > 0 && x >= e->x && x < e->x + e->w && y >= e->y && y < e->y + e->h;
}

// Down to the deepest element at the point: the toolkit's own hit test,
// else the last showing child whose extents hold the point (a GTK 3
// notebook answers no child over its text view).
AXResult AtspiService::hitTest(AXElementRef hit, int x, int y) {
  for (int depth = 0; depth < kHitTestDepth; ++depth) {
    Node& n = *cast(hit);
    if (const auto r = role(n, nullptr); depth > 0 && r && atspi::isWholeControlRole(*r)) break;
    AXElementRef next;
    const Point o = extentsOrigin(n);
    const Reply r = call(n, kComponent, "GetAccessibleAtPoint",
                         Args().i(x - static_cast<int>(o.x)).i(y - static_cast<int>(o.y)).u(ATSPI_COORD_TYPE_SCREEN),
                         "((so))");
    if (r.ok()) {
      const auto at = replyReference(r);
      if (at && at->second != kNullPath && !(at->first == n.bus && at->second == n.path))
        next = child(n, at->first, at->second);
      // Java's answer can be a sibling of what is there: an answer whose
      // own extents lie elsewhere is not taken.
      if (next) {
        Node& c = *cast(next);
        if (const auto e = screenExtents(c, nullptr);
            e && e->w > 0 && e->h > 0 && !(x >= e->x && x < e->x + e->w && y >= e->y && y < e->y + e->h))
          next.reset();
      }
    } else if (r.code() == axerr::kCannotComplete) {
      break;
    }
    if (!next) {
      int code = 0;
      auto kids = children(n, &code);
      if (kids.size() > kHitTestChildren) kids.resize(kHitTestChildren);
      outline(kids);
      for (auto it = kids.rbegin(); it != kids.rend() && !next; ++it)
        if (showingAt(*cast(*it), x, y)) next = *it;
    }
    if (!next) break;
    hit = std::move(next);
  }
  // GTK 4 answers the label inside a button: the button is what is hit.
  Node& n = *cast(hit);
  if (const auto r = role(n, nullptr); r && (*r == ATSPI_ROLE_LABEL || *r == ATSPI_ROLE_STATIC ||
                                              *r == ATSPI_ROLE_FILLER || *r == ATSPI_ROLE_ICON || *r == ATSPI_ROLE_IMAGE)) {
    const AXResult parent = copyAttributeValue(hit, "AXParent");
    if (const auto* p = parent.ok() ? std::get_if<AXElementRef>(&parent.value.v) : nullptr)
      if (const auto pr = role(*cast(*p), nullptr); pr && atspi::isWholeControlRole(*pr)) return ok({*p});
  }
  return ok({hit});
}

// The item of an open menu at the point: a menu's items show only while it
// is open, and the search enters only what shows.
AXResult AtspiService::openMenuAt(const AXElementRef& window, int x, int y) {
  std::deque<AXElementRef> queue{window};
  for (int seen = 0; !queue.empty() && seen < kMenuSearchNodes; ++seen) {
    AXElementRef e = std::move(queue.front());
    queue.pop_front();
    Node& n = *cast(e);
    readAhead(e);
    const auto s = states(n, nullptr);
    if (!s || !shown(n, *s)) continue;
    const auto r = role(n, nullptr);
    // Qt keeps its open menu, a popup menu, under the menu bar's item.
    const bool menu = r == ATSPI_ROLE_MENU || r == ATSPI_ROLE_POPUP_MENU;
    int code = 0;
    for (AXElementRef& c : childrenToVisit(n, &code)) {
      if (menu && showingAt(*cast(c), x, y)) return hitTest(c, x, y);
      queue.push_back(std::move(c));
    }
  }
  return fail(axerr::kNoValue);
}

// The focused element of a window whose toolkit has no Collection: the
// first showing element with the FOCUSED state, breadth-first.
AXResult AtspiService::focusedByWalk(const AXElementRef& window) {
  std::deque<AXElementRef> queue{window};
  for (int seen = 0; !queue.empty() && seen < kFocusSearchNodes; ++seen) {
    AXElementRef e = std::move(queue.front());
    queue.pop_front();
    Node& n = *cast(e);
    readAhead(e);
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

unsigned AtspiService::faults(const std::string& bus, int timeoutMs) {
  if (const auto it = faults_.find(bus); it != faults_.end()) return it->second;
  std::string read[2];
  for (size_t i = 0; i < 2; ++i) {
    tally(nullptr, "Get", false);
    const Reply r = bus_.call(bus, kRootPath, kProperties, "Get",
                              atspi::property("org.a11y.atspi.Application", i == 0 ? "ToolkitName" : "Version"),
                              "(v)", timeoutMs);
    // Not known yet: the careful reading, and asked again next time.
    if (r.code() == axerr::kCannotComplete) return atspi::kNoPropertyBatch;
    read[i] = atspi::replyText(r).value_or("");
  }
  return faults_[bus] = atspi::toolkitFaults(read[0], read[1]);
}

std::optional<Rect> AtspiService::windowContent(TopWindow& top) {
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

Point AtspiService::extentsOrigin(Node& n) {
  if (!n.top || !(faults(n.bus, *n.timeoutMs) & atspi::kWindowRelativeExtents)) return {0, 0};
  // A popover itself is placed like its elements.
  if (role(n, nullptr) && popoverRole(n)) popoverOf(n);
  const auto content = windowContent(*n.top);
  return content ? content->origin : Point{0, 0};
}

std::optional<Extents> AtspiService::screenExtents(Node& n, int* code) {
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

int AtspiService::performAction(const AXElementRef& element, const std::string& action) {
  Node* n = cast(element);
  if (!n || n->kind != Node::Kind::Element) return axerr::kIllegalArgument;
  newEpoch();
  const auto names = atspiActions(*n);
  for (size_t i = 0; i < names.size(); ++i) {
    if (atspi::actionName(names[i]) != action) continue;
    const Reply r = call(*n, kAction, "DoAction", Args().i(static_cast<int32_t>(i)), "(b)");
    if (!r.ok()) return r.code();
    if (replyBool(r).value_or(false)) return axerr::kSuccess;
    int code = 0;
    const auto s = states(*n, &code);
    return !s || has(*s, ATSPI_STATE_DEFUNCT) ? axerr::kInvalidElement : axerr::kCannotComplete;
  }
  // A menu-bar item that only shows its menu (Qt) is pressed by showing it.
  if (action == "AXPress")
    for (size_t i = 0; i < names.size(); ++i)
      if (atspi::actionName(names[i]) == "AXShowMenu") {
        const Reply r = call(*n, kAction, "DoAction", Args().i(static_cast<int32_t>(i)), "(b)");
        return r.ok() ? axerr::kSuccess : r.code();
      }
  // Sliders and spin buttons offer no increment action: step their value.
  if ((action == "AXIncrement" || action == "AXDecrement") && (ifaces(*n) & kHasValue)) {
    auto read = [&](const char* name) -> std::optional<double> {
      const Reply r = property(*n, kValueIface, name);
      return r.ok() ? replyDouble(r) : std::nullopt;
    };
    const auto current = read("CurrentValue");
    if (!current) return axerr::kCannotComplete;
    double step = read("MinimumIncrement").value_or(0);
    if (!(step > 0)) step = 1;
    const double next = *current + (action == "AXIncrement" ? step : -step);
    const Reply r = call(*n, kProperties, "Set",
                         atspi::property(kValueIface, "CurrentValue").v(next), nullptr);
    return r.ok() ? axerr::kSuccess : r.code();
  }
  if (action == "AXScrollToVisible" && (ifaces(*n) & kHasComponent)) {
    const Reply r = call(*n, kComponent, "ScrollTo", Args().u(ATSPI_SCROLL_ANYWHERE), "(b)");
    return r.ok() ? axerr::kSuccess : r.code();
  }
  int code = 0;
  if (!role(*n, &code)) return code ? code : axerr::kInvalidElement;
  return axerr::kActionUnsupported;
}

int AtspiService::setAttributeValue(const AXElementRef& element, const std::string& attribute, const AXValue& value) {
  Node* n = cast(element);
  if (!n || n->kind != Node::Kind::Element) return axerr::kIllegalArgument;
  newEpoch();
  auto answer = [&](const Reply& r) {
    if (!r.ok()) return r.code();
    return replyBool(r).value_or(false) ? axerr::kSuccess : axerr::kCannotComplete;
  };
  if (attribute == "AXFocused") {
    if (!(ifaces(*n) & kHasComponent)) return axerr::kAttributeUnsupported;
    const int grabbed = answer(call(*n, kComponent, "GrabFocus", {}, "(b)"));
    if (grabbed != axerr::kSuccess) return grabbed;
    // GTK reports the focus once the window system's focus event has come
    // back: until then neither the element's state nor a query for the
    // focused element would show what was just done.
    const auto until = std::chrono::steady_clock::now() + kFocusSettle;
    while (std::chrono::steady_clock::now() < until) {
      const auto s = replyStates(call(*n, kAccessible, "GetState", {}, "(au)"));
      if (!s || has(*s, ATSPI_STATE_FOCUSED)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return axerr::kSuccess;
  }
  if (attribute != "AXValue") return axerr::kAttributeUnsupported;
  int code = 0;
  const auto r = role(*n, &code);
  if (!r) return code;
  if (atspi::isPasswordRole(*r)) return axerr::kAttributeUnsupported;
  const unsigned i = ifaces(*n);
  if (const auto* text = std::get_if<std::string>(&value.v); text && (i & kHasEditableText)) {
    if (text->find('\0') != std::string::npos || !dbus_validate_utf8(text->c_str(), nullptr))
      return axerr::kIllegalArgument;
    return answer(call(*n, kEditableText, "SetTextContents", Args().s(*text), "(b)"));
  }
  if (const auto* d = std::get_if<double>(&value.v); d && (i & kHasValue)) {
    const Reply set = call(*n, kProperties, "Set",
                           atspi::property(kValueIface, "CurrentValue").v(*d), nullptr);
    return set.ok() ? axerr::kSuccess : set.code();
  }
  return axerr::kAttributeUnsupported;
}

}  // namespace

std::unique_ptr<AccessibilityService> openAtspiAccessibility(DesktopGeometry geometry) {
  return std::make_unique<AtspiService>(std::move(geometry));
}

}  // namespace vantor::atspi
