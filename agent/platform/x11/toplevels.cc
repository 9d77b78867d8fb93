#include "platform/x11/toplevels.h"

#include <X11/Xutil.h>
#include <xcb/res.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace vantor::x11 {

struct TopLevels::Atoms {
  xcb_atom_t clientListStacking, supportingWmCheck, activeWindow, pid, netName, utf8, opacity, type, state,
      gtkApplicationId, wmState;
  xcb_atom_t typeNormal, typeDialog, typeDock, typeDesktop, typeMenu, typeDropdown, typePopup, typeCombo,
      typeTooltip, typeNotification, typeUtility, typeToolbar, typeSplash, typeDnd;
  xcb_atom_t stateAbove, stateBelow, stateHidden;
};

namespace {

constexpr uint32_t kTitleLongs = 2048;  // 8 KiB of title text is plenty
constexpr int kMaxFrameDepth = 6;

template <class R>
using Reply = std::unique_ptr<R, decltype(&std::free)>;

template <class R>
Reply<R> own(R* r) {
  return Reply<R>(r, &std::free);
}

// A property reply's value, or none when the property is missing or the
// window is gone.
struct Prop {
  Reply<xcb_get_property_reply_t> reply{nullptr, &std::free};
  bool gone = false;
  bool present() const { return reply && reply->type != XCB_NONE && reply->format != 0; }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(xcb_get_property_value(reply.get())); }
  int length() const { return xcb_get_property_value_length(reply.get()); }
  std::optional<uint32_t> card32() const {
    if (!present() || reply->format != 32 || length() < 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, bytes(), 4);
    return v;
  }
  std::vector<uint32_t> card32s() const {
    std::vector<uint32_t> out;
    if (!present() || reply->format != 32) return out;
    out.resize(static_cast<size_t>(length()) / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes(), out.size() * 4);
    return out;
  }
  std::string text() const { return present() && reply->format == 8 ? std::string(reinterpret_cast<const char*>(bytes()), static_cast<size_t>(length())) : std::string(); }
};

Prop take(Link& l, xcb_get_property_cookie_t cookie) {
  Prop p;
  xcb_generic_error_t* err = nullptr;
  p.reply = own(static_cast<xcb_get_property_reply_t*>(l.wait(cookie.sequence, &err)));
  if (err) {
    p.gone = err->error_code == XCB_WINDOW;
    std::free(err);
  }
  return p;
}

xcb_get_property_cookie_t ask(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                              uint32_t longs) {
  return xcb_get_property(c, 0, w, property, type, 0, longs);
}

// A legacy text property (STRING is Latin-1, COMPOUND_TEXT switches
// between ISO 2022 character sets, ...) in UTF-8, by Xlib's own converters;
// none when Xlib cannot convert it.
std::optional<std::string> legacyText(Display* d, const xcb_get_property_reply_t& reply) {
  XTextProperty property;
  property.value = static_cast<unsigned char*>(xcb_get_property_value(&reply));
  property.encoding = reply.type;
  property.format = reply.format;
  property.nitems = static_cast<unsigned long>(xcb_get_property_value_length(&reply));
  char** list = nullptr;
  int count = 0;
  // Negative: no converter or a malformed value; positive counts characters
  // it could not map, which it replaced, so the text is still worth having.
  if (Xutf8TextPropertyToTextList(d, &property, &list, &count) < 0 || !list) return std::nullopt;
  std::optional<std::string> out;
  if (count > 0 && list[0]) out = list[0];
  XFreeStringList(list);
  return out;
}

// Property texts may carry a trailing NUL (WM_CLASS separates its two
// parts with one).
std::string untilNul(const std::string& s, size_t from = 0) {
  if (from >= s.size()) return "";
  const size_t end = s.find('\0', from);
  return s.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

namespace {

// What a watched window reports: its structure (reparenting, destruction)
// and its properties.
constexpr uint32_t kWindowEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
// On the root: its children's structure, its own size and its properties.
constexpr uint32_t kRootEvents =
    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;

// The client properties the list uses, one bit each.
enum Property : uint32_t {
  kPid = 1 << 0,
  kNetName = 1 << 1,
  kWmName = 1 << 2,
  kOpacity = 1 << 3,
  kType = 1 << 4,
  kState = 1 << 5,
  kWmState = 1 << 6,
  kClass = 1 << 7,
  kGtkId = 1 << 8,
};
constexpr size_t kProperties = 9;
constexpr uint32_t kAllProperties = (1u << kProperties) - 1;

// Whether sequence a comes before b, as the 32-bit numbers wrap.
bool before(unsigned long a, uint32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - b) < 0; }

}  // namespace

// One link's copy of the server's top-levels, kept from the link's events.
// Only the link's thread touches it.
class TopLevels::Tracker : public EventWatch {
 public:
  explicit Tracker(const Atoms& a, xcb_window_t root) : a_(a), root_(root) {}

  void event(const XEvent& e) override;
  // Brings the copy up to date with the server as of now: one round trip,
  // then reads of what the notices said changed (everything on first use
  // or after notices may have been lost); false when the tree could not
  // be read.
  bool refresh(Link& l, bool withActive);
  Scan assemble(Link& l, bool withActive);
  uint64_t rescans() const { return rescans_; }

 private:
  struct Child {  // a child of the root
    bool known = false;  // attributes and geometry read
    bool viewable = false, overrideRedirect = false, inputOnly = false;
    Rect bounds;
  };
  struct Client {  // what a window says about itself
    bool read = false, gone = false;
    uint32_t dirty = 0;  // properties to read again
    std::optional<pid_t> netPid, resPid;
    bool resAsked = false;
    std::optional<std::string> netName, wmName;
    std::optional<double> alpha;
    WindowKind kind = WindowKind::Normal;
    bool kindSet = false, above = false, below = false, stateHidden = false, iconic = false;
    std::string wmInstance, wmClass, gtkApplicationId;
  };
  struct Framing {
    xcb_window_t frame = 0;           // 0: none found
    std::vector<xcb_window_t> chain;  // the client and the windows between it and its frame
  };

  void rescan(Link& l);
  void readChanges(Link& l);
  void readProperties(Link& l, const std::vector<xcb_window_t>& windows, bool select);
  void findFrames(Link& l, std::vector<xcb_window_t> clients);
  void askOwners(Link& l);
  std::vector<xcb_window_t> candidates() const;
  void place(xcb_window_t w, xcb_window_t above);
  void removeChild(xcb_window_t w);
  void forgetFramesThrough(xcb_window_t w);

  const Atoms a_;  // a copy: the link, and this with it, may outlive the TopLevels
  const xcb_window_t root_;
  bool current_ = false;  // false: notices may have been missed, read everything
  uint32_t since_ = 0;    // the tree read: notices sent before it are in it
  uint64_t rescans_ = 0;
  std::vector<xcb_window_t> stack_;  // the root's children, bottom to top
  std::unordered_map<xcb_window_t, Child> children_;
  std::unordered_map<xcb_window_t, Client> clients_;
  std::unordered_map<xcb_window_t, Framing> frames_;  // by client
  std::vector<uint32_t> clientList_;
  bool listDirty_ = false, activeDirty_ = false;
  uint32_t checkWindow_ = 0;  // the root names it, live or not
  bool windowManager_ = false;
  std::optional<uint32_t> active_;
  Rect screen_;
  // The round trip's answers: the focus, and the pointer's root child.
  XcbReply<xcb_get_input_focus_reply_t> focus_;
  XcbReply<xcb_query_pointer_reply_t> pointer_;
};

void TopLevels::Tracker::place(xcb_window_t w, xcb_window_t above) {
  const auto at = std::find(stack_.begin(), stack_.end(), w);
  if (at == stack_.end()) return;
  stack_.erase(at);
  if (above == XCB_NONE) {
    stack_.insert(stack_.begin(), w);
    return;
  }
  const auto sibling = std::find(stack_.begin(), stack_.end(), above);
  if (sibling == stack_.end()) {
    // A sibling we never heard of: some notice went missing.
    current_ = false;
    return;
  }
  stack_.insert(sibling + 1, w);
}

void TopLevels::Tracker::removeChild(xcb_window_t w) {
  if (!children_.erase(w)) return;
  stack_.erase(std::find(stack_.begin(), stack_.end(), w));
  forgetFramesThrough(w);
}

void TopLevels::Tracker::forgetFramesThrough(xcb_window_t w) {
  for (auto it = frames_.begin(); it != frames_.end();) {
    const Framing& f = it->second;
    const bool through = f.frame == w || std::find(f.chain.begin(), f.chain.end(), w) != f.chain.end();
    it = through ? frames_.erase(it) : std::next(it);
  }
}

void TopLevels::Tracker::event(const XEvent& e) {
  if (!current_ || before(e.xany.serial, since_)) return;  // already in what the last full read saw
  switch (e.type) {
    case CreateNotify: {
      const XCreateWindowEvent& c = e.xcreatewindow;
      // An identifier in use again is a new window.
      clients_.erase(c.window);
      frames_.erase(c.window);
      if (c.parent != root_ || children_.count(c.window)) break;
      stack_.push_back(c.window);
      children_[c.window] = Child{};
      break;
    }
    case DestroyNotify: {
      const xcb_window_t w = e.xdestroywindow.window;
      if (w == checkWindow_) current_ = false;  // the window manager left, or never came
      removeChild(w);
      clients_.erase(w);
      frames_.erase(w);
      forgetFramesThrough(w);
      break;
    }
    case MapNotify:
    case UnmapNotify: {
      if (e.xany.window != root_) break;  // the window's own copy
      const xcb_window_t w = e.type == MapNotify ? e.xmap.window : e.xunmap.window;
      const auto it = children_.find(w);
      if (it == children_.end()) break;
      it->second.viewable = e.type == MapNotify;
      if (e.type == MapNotify) it->second.overrideRedirect = e.xmap.override_redirect;
      break;
    }
    case ConfigureNotify: {
      const XConfigureEvent& c = e.xconfigure;
      if (c.event != root_) break;
      if (c.window == root_) {
        screen_ = Rect::make(0, 0, c.width, c.height);
        break;
      }
      const auto it = children_.find(c.window);
      if (it == children_.end()) break;
      it->second.bounds = Rect::make(c.x, c.y, c.width + 2.0 * c.border_width, c.height + 2.0 * c.border_width);
      it->second.overrideRedirect = c.override_redirect;
      place(c.window, static_cast<xcb_window_t>(c.above));
      break;
    }
    case GravityNotify: {
      const XGravityEvent& g = e.xgravity;
      const auto it = children_.find(g.window);
      if (g.event != root_ || it == children_.end()) break;
      it->second.bounds = Rect::make(g.x, g.y, it->second.bounds.size.width, it->second.bounds.size.height);
      break;
    }
    case CirculateNotify: {
      const XCirculateEvent& c = e.xcirculate;
      if (c.event != root_ || !children_.count(c.window)) break;
      stack_.erase(std::find(stack_.begin(), stack_.end(), c.window));
      if (c.place == PlaceOnTop)
        stack_.push_back(c.window);
      else
        stack_.insert(stack_.begin(), c.window);
      break;
    }
    case ReparentNotify: {
      const XReparentEvent& r = e.xreparent;
      forgetFramesThrough(r.window);
      if (const auto it = clients_.find(r.window); it != clients_.end() && it->second.gone) clients_.erase(it);
      if (r.event != root_) break;
      // Put on the root, even the one it was on, it goes on top of its
      // siblings, to be read again.
      removeChild(r.window);
      if (r.parent == root_) {
        stack_.push_back(r.window);
        children_[r.window] = Child{};
      }
      break;
    }
    case PropertyNotify: {
      const XPropertyEvent& p = e.xproperty;
      if (p.window == root_) {
        if (p.atom == a_.clientListStacking) listDirty_ = true;
        if (p.atom == a_.activeWindow) activeDirty_ = true;
        if (p.atom == a_.supportingWmCheck) current_ = false;  // a window manager came or changed
        break;
      }
      // A manager names its check window on the root first, and only then
      // makes the window name itself.
      if (p.window == checkWindow_ && p.atom == a_.supportingWmCheck) current_ = false;
      const auto it = clients_.find(static_cast<xcb_window_t>(p.window));
      if (it == clients_.end()) break;
      const xcb_atom_t atom = static_cast<xcb_atom_t>(p.atom);
      const std::pair<xcb_atom_t, uint32_t> bits[] = {
          {a_.pid, kPid},          {a_.netName, kNetName},     {XCB_ATOM_WM_NAME, kWmName},
          {a_.opacity, kOpacity},  {a_.type, kType},           {a_.state, kState},
          {a_.wmState, kWmState},  {XCB_ATOM_WM_CLASS, kClass}, {a_.gtkApplicationId, kGtkId}};
      for (const auto& [known, bit] : bits)
        if (known == atom) it->second.dirty |= bit;
      break;
    }
    default:
      break;
  }
}

// The whole tree: the root's children in stacking order now, and every
// root property marked to read. Notices sent before the tree was read are
// ignored from here on; later ones apply to it.
void TopLevels::Tracker::rescan(Link& l) {
  xcb_connection_t* c = l.xcb();
  ++rescans_;
  current_ = false;
  stack_.clear();
  children_.clear();
  clients_.clear();
  frames_.clear();
  clientList_.clear();
  active_.reset();
  windowManager_ = false;
  checkWindow_ = 0;
  // Selected before the tree is read, so that nothing after it goes unseen.
  xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &kRootEvents);
  const auto treeCookie = xcb_query_tree(c, root_);
  const auto geometryCookie = xcb_get_geometry(c, root_);
  const auto checkCookie = ask(c, root_, a_.supportingWmCheck, XCB_ATOM_WINDOW, 1);
  auto tree = own(static_cast<xcb_query_tree_reply_t*>(l.wait(treeCookie.sequence, nullptr)));
  auto geometry = own(static_cast<xcb_get_geometry_reply_t*>(l.wait(geometryCookie.sequence, nullptr)));
  const Prop check = take(l, checkCookie);
  if (!tree) return;
  since_ = treeCookie.sequence;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  stack_.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
  for (xcb_window_t w : stack_) children_[w] = Child{};
  if (geometry) screen_ = Rect::make(0, 0, geometry->width, geometry->height);
  listDirty_ = activeDirty_ = true;
  // EWMH: a live manager points its check window at itself; a stale one
  // from a manager that exited does not. The window's end is watched: the
  // manager leaving changes what the list is.
  if (const auto w = check.card32()) {
    const auto select = xcb_change_window_attributes_checked(c, *w, XCB_CW_EVENT_MASK, &kWindowEvents);
    const Prop self = take(l, ask(c, *w, a_.supportingWmCheck, XCB_ATOM_WINDOW, 1));
    std::free(xcb_request_check(c, select));
    windowManager_ = self.card32() == w;
    checkWindow_ = *w;
  }
  current_ = true;
}

// The root properties marked changed, the new children's attributes and
// geometry, and the changed client properties, in one pipelined round.
void TopLevels::Tracker::readChanges(Link& l) {
  xcb_connection_t* c = l.xcb();
  std::optional<xcb_get_property_cookie_t> listCookie, activeCookie;
  if (listDirty_ && windowManager_) listCookie = ask(c, root_, a_.clientListStacking, XCB_ATOM_WINDOW, 1u << 16);
  if (activeDirty_) activeCookie = ask(c, root_, a_.activeWindow, XCB_ATOM_WINDOW, 1);
  listDirty_ = activeDirty_ = false;
  std::vector<std::pair<xcb_window_t, std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>>> fresh;
  for (const auto& [w, child] : children_)
    if (!child.known) fresh.push_back({w, {xcb_get_window_attributes(c, w), xcb_get_geometry(c, w)}});
  std::vector<xcb_window_t> changed;
  for (const auto& [w, client] : clients_)
    if (client.read && !client.gone && client.dirty) changed.push_back(w);
  readProperties(l, changed, false);
  if (listCookie) clientList_ = take(l, *listCookie).card32s();
  if (activeCookie) active_ = take(l, *activeCookie).card32();
  for (const auto& [w, cookies] : fresh) {
    auto attr = own(static_cast<xcb_get_window_attributes_reply_t*>(l.wait(cookies.first.sequence, nullptr)));
    auto geom = own(static_cast<xcb_get_geometry_reply_t*>(l.wait(cookies.second.sequence, nullptr)));
    if (!attr || !geom) {
      removeChild(w);  // gone meanwhile
      continue;
    }
    Child& child = children_[w];
    child.known = true;
    child.viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
    child.overrideRedirect = attr->override_redirect;
    child.inputOnly = attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    const double border = 2.0 * geom->border_width;
    child.bounds = Rect::make(geom->x, geom->y, geom->width + border, geom->height + border);
  }
}

// Reads the marked properties of each window (all of them for a window
// not read yet, which is watched first so that no later change goes
// unseen), in one pipelined round.
void TopLevels::Tracker::readProperties(Link& l, const std::vector<xcb_window_t>& windows, bool select) {
  xcb_connection_t* c = l.xcb();
  struct Pending {
    xcb_window_t window;
    uint32_t which;
    std::optional<xcb_void_cookie_t> select;
    xcb_get_property_cookie_t cookies[kProperties];
  };
  std::vector<Pending> pending;
  for (xcb_window_t w : windows) {
    Client& client = clients_[w];
    Pending p{w, select ? kAllProperties : client.dirty, std::nullopt, {}};
    client.dirty = 0;
    if (select) p.select = xcb_change_window_attributes_checked(c, w, XCB_CW_EVENT_MASK, &kWindowEvents);
    // In the order of their bits.
    const std::tuple<uint32_t, xcb_atom_t, xcb_atom_t, uint32_t> asks[kProperties] = {
        {kPid, a_.pid, XCB_ATOM_CARDINAL, 1},
        {kNetName, a_.netName, a_.utf8, kTitleLongs},
        {kWmName, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleLongs},
        {kOpacity, a_.opacity, XCB_ATOM_CARDINAL, 1},
        {kType, a_.type, XCB_ATOM_ATOM, 64},
        {kState, a_.state, XCB_ATOM_ATOM, 64},
        {kWmState, a_.wmState, a_.wmState, 2},
        {kClass, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256},
        {kGtkId, a_.gtkApplicationId, a_.utf8, 256}};
    for (size_t i = 0; i < std::size(asks); ++i) {
      const auto& [bit, atom, type, longs] = asks[i];
      if (p.which & bit) p.cookies[i] = ask(c, w, atom, type, longs);
    }
    pending.push_back(p);
  }
  for (const Pending& p : pending) {
    Prop got[kProperties];
    bool gone = false;
    for (size_t i = 0; i < kProperties; ++i) {
      if (!(p.which & (1u << i))) continue;
      got[i] = take(l, p.cookies[i]);
      gone = gone || got[i].gone;
    }
    if (p.select) {
      // Answered by now (a later request was): no wait.
      xcb_generic_error_t* err = xcb_request_check(c, *p.select);
      // A window that vanished is left out (and its end is announced); any
      // other refusal means its changes would go unseen.
      if (err && err->error_code != XCB_WINDOW) current_ = false;
      gone = gone || err;
      std::free(err);
    }
    Client& t = clients_[p.window];
    if (gone) {
      t = Client{};
      t.gone = true;
      continue;
    }
    t.read = true;
    if (p.which & kPid) {
      t.netPid.reset();
      if (const auto v = got[0].card32(); v && *v > 0 && *v <= 0x7FFFFFFF) t.netPid = static_cast<pid_t>(*v);
    }
    if (p.which & kNetName) t.netName = got[1].present() ? std::optional<std::string>(got[1].text()) : std::nullopt;
    if (p.which & kWmName) {
      const Prop& name = got[2];
      t.wmName.reset();
      if (name.present()) {
        if (name.reply->type == a_.utf8)
          t.wmName = untilNul(name.text());
        else if (name.reply->format == 8)
          t.wmName = legacyText(l.display(), *name.reply);
      }
    }
    if (p.which & kOpacity) {
      t.alpha.reset();
      if (const auto o = got[3].card32()) t.alpha = static_cast<double>(*o) / 0xFFFFFFFFu;
    }
    if (p.which & kType) {
      // The first type the window names that we know decides (EWMH: in
      // order of preference).
      t.kind = WindowKind::Normal;
      t.kindSet = false;
      const std::pair<xcb_atom_t, WindowKind> known[] = {
          {a_.typeNormal, WindowKind::Normal},     {a_.typeDialog, WindowKind::Dialog},
          {a_.typeDock, WindowKind::Dock},         {a_.typeDesktop, WindowKind::Desktop},
          {a_.typeMenu, WindowKind::Menu},         {a_.typeDropdown, WindowKind::Menu},
          {a_.typePopup, WindowKind::Menu},        {a_.typeCombo, WindowKind::Menu},
          {a_.typeTooltip, WindowKind::Tooltip},   {a_.typeNotification, WindowKind::Notification},
          {a_.typeUtility, WindowKind::Utility},   {a_.typeToolbar, WindowKind::Utility},
          {a_.typeSplash, WindowKind::Other},      {a_.typeDnd, WindowKind::Other}};
      for (uint32_t atom : got[4].card32s()) {
        const auto hit = std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return k.first == atom; });
        if (hit == std::end(known)) continue;
        t.kind = hit->second;
        t.kindSet = true;
        break;
      }
    }
    if (p.which & kState) {
      t.above = t.below = t.stateHidden = false;
      for (uint32_t atom : got[5].card32s()) {
        if (atom == a_.stateAbove) t.above = true;
        if (atom == a_.stateBelow) t.below = true;
        if (atom == a_.stateHidden) t.stateHidden = true;
      }
    }
    // ICCCM WM_STATE: 3 is IconicState.
    if (p.which & kWmState) t.iconic = got[6].card32() == 3u;
    if (p.which & kClass) {
      const std::string cls = got[7].text();
      t.wmInstance = untilNul(cls);
      t.wmClass = untilNul(cls, t.wmInstance.size() + 1);
    }
    if (p.which & kGtkId) t.gtkApplicationId = untilNul(got[8].text());
  }
}

// Walks each client up to its root child, one pipelined round per level;
// every window on the way is watched first, so that a later reparenting
// is announced.
void TopLevels::Tracker::findFrames(Link& l, std::vector<xcb_window_t> clients) {
  xcb_connection_t* c = l.xcb();
  struct Walk {
    xcb_window_t client, at;
  };
  std::vector<Walk> pending;
  for (xcb_window_t client : clients) {
    frames_[client] = Framing{};
    pending.push_back({client, client});
  }
  for (int depth = 0; depth < kMaxFrameDepth && !pending.empty(); ++depth) {
    std::vector<xcb_query_tree_cookie_t> cookies;
    for (const Walk& w : pending) {
      // The client itself was watched with its properties.
      if (w.at != w.client) xcb_change_window_attributes(c, w.at, XCB_CW_EVENT_MASK, &kWindowEvents);
      cookies.push_back(xcb_query_tree(c, w.at));
    }
    std::vector<Walk> next;
    for (size_t i = 0; i < pending.size(); ++i) {
      auto r = own(static_cast<xcb_query_tree_reply_t*>(l.wait(cookies[i].sequence, nullptr)));
      if (!r) continue;  // gone
      Framing& f = frames_[pending[i].client];
      // A parent among the root's children is the frame: no need to ask
      // about it in another round.
      if (r->parent == root_) {
        f.frame = pending[i].at;
      } else {
        f.chain.push_back(pending[i].at);
        if (children_.count(r->parent))
          f.frame = r->parent;
        else
          next.push_back({pending[i].client, r->parent});
      }
    }
    pending.swap(next);
  }
}

// Owners that do not set _NET_WM_PID: the X-Resource extension names the
// local process holding the connection that made each window, which does
// not change while the window lives.
void TopLevels::Tracker::askOwners(Link& l) {
  xcb_connection_t* c = l.xcb();
  std::vector<xcb_window_t> windows;
  std::vector<xcb_res_client_id_spec_t> specs;
  for (auto& [w, client] : clients_) {
    if (!client.read || client.gone || client.netPid || client.resAsked) continue;
    client.resAsked = true;
    windows.push_back(w);
    specs.push_back({w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
  }
  if (specs.empty() || !l.hasXRes()) return;
  const uint32_t clientBits = ~xcb_get_setup(c)->resource_id_mask;
  // A window gone meanwhile only yields no answer for it.
  auto ids = own(static_cast<xcb_res_query_client_ids_reply_t*>(
      l.wait(xcb_res_query_client_ids(c, static_cast<uint32_t>(specs.size()), specs.data()).sequence, nullptr)));
  if (!ids) return;
  std::map<uint32_t, pid_t> pidOfClient;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
        xcb_res_client_id_value_value_length(it.data) < 1)
      continue;
    const auto p = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
    if (p > 0) pidOfClient[it.data->spec.client] = p;
  }
  for (xcb_window_t w : windows) {
    // The server answers with the client's base id, not the window.
    for (const auto& [base, p] : pidOfClient)
      if ((w & clientBits) == (base & clientBits)) clients_[w].resPid = p;
  }
}

// The windows that may be top-levels: with a window manager, its clients
// and the override-redirect children of the root; without, every child.
std::vector<xcb_window_t> TopLevels::Tracker::candidates() const {
  std::vector<xcb_window_t> out;
  if (windowManager_) out.assign(clientList_.begin(), clientList_.end());
  for (const auto& [w, child] : children_)
    if (child.known && (!windowManager_ || child.overrideRedirect)) out.push_back(w);
  return out;
}

bool TopLevels::Tracker::refresh(Link& l, bool withActive) {
  xcb_connection_t* c = l.xcb();
  // Left unfinished (a server past its deadline), the copy is read anew.
  struct Unfinished {
    bool& current;
    bool done = false;
    ~Unfinished() {
      if (!done) current = false;
    }
  } unfinished{current_};
  // The round trip: every notice the server sent before answering it is
  // read after it.
  const auto focusCookie = xcb_get_input_focus(c);
  std::optional<xcb_query_pointer_cookie_t> pointerCookie;
  if (withActive) pointerCookie = xcb_query_pointer(c, root_);
  focus_ = XcbReply<xcb_get_input_focus_reply_t>(
      static_cast<xcb_get_input_focus_reply_t*>(l.wait(focusCookie.sequence, nullptr)));
  pointer_.reset();
  if (pointerCookie)
    pointer_ = XcbReply<xcb_query_pointer_reply_t>(
        static_cast<xcb_query_pointer_reply_t*>(l.wait(pointerCookie->sequence, nullptr)));
  l.takeEvents();
  if (!current_) rescan(l);
  if (current_) {
    readChanges(l);
    const std::vector<xcb_window_t> wanted = candidates();
    std::set<xcb_window_t> unread(wanted.begin(), wanted.end()), unframed;
    // A window found gone is not asked about again while it is listed (a
    // stale client list), and forgotten once it is not.
    for (auto it = clients_.begin(); it != clients_.end();)
      it = it->second.gone && !unread.count(it->first) ? clients_.erase(it) : std::next(it);
    for (const auto& [w, client] : clients_) unread.erase(w);
    readProperties(l, {unread.begin(), unread.end()}, true);
    if (windowManager_)
      for (xcb_window_t w : clientList_)
        if (!frames_.count(w)) unframed.insert(w);
    findFrames(l, {unframed.begin(), unframed.end()});
    askOwners(l);
  }
  unfinished.done = true;
  return current_;
}

Scan TopLevels::Tracker::assemble(Link& l, bool withActive) {
  Scan out;
  out.screen = screen_;
  out.windowManager = windowManager_;
  std::unordered_map<xcb_window_t, size_t> stackIndex;
  for (size_t i = 0; i < stack_.size(); ++i) stackIndex[stack_[i]] = i;

  std::vector<TopLevel> found;
  auto fromChild = [&](xcb_window_t frame, xcb_window_t client, bool managed) {
    const Child& child = children_.at(frame);
    TopLevel& t = found.emplace_back();
    t.client = client;
    t.frame = frame;
    t.viewable = child.viewable;
    t.overrideRedirect = child.overrideRedirect;
    t.inputOnly = child.inputOnly;
    t.managed = managed;
    t.rootBounds = child.bounds;
  };
  if (windowManager_) {
    std::set<xcb_window_t> listed(clientList_.begin(), clientList_.end());
    std::set<xcb_window_t> isFrame;
    for (xcb_window_t client : listed) {
      const auto f = frames_.find(client);
      if (f == frames_.end() || !f->second.frame) continue;
      const auto child = children_.find(f->second.frame);
      if (child == children_.end() || !child->second.known) continue;
      fromChild(f->second.frame, client, true);
      isFrame.insert(f->second.frame);
    }
    for (xcb_window_t w : stack_) {
      const Child& child = children_.at(w);
      if (child.known && child.overrideRedirect && !isFrame.count(w)) fromChild(w, w, false);
    }
  } else {
    for (xcb_window_t w : stack_)
      if (children_.at(w).known) fromChild(w, w, false);
  }
  // Front to back: the root's last child is on top.
  std::stable_sort(found.begin(), found.end(),
                   [&](const TopLevel& x, const TopLevel& y) { return stackIndex[x.frame] > stackIndex[y.frame]; });

  // The identity hints (WM_CLASS, the GTK application id) stand for a
  // process on its front ordinary window only; popups often carry none, so
  // they never stand for it, and windows without a pid of their own speak
  // for themselves.
  std::set<pid_t> identified;
  for (TopLevel& t : found) {
    const auto it = clients_.find(t.client);
    if (it == clients_.end() || !it->second.read || it->second.gone) continue;  // vanished while being read
    const Client& p = it->second;
    t.pid = p.netPid ? p.netPid : p.resPid;
    t.title = p.netName ? p.netName : p.wmName;
    t.alpha = p.alpha;
    std::tie(t.kind, t.kindSet, t.above, t.below, t.stateHidden) =
        std::tie(p.kind, p.kindSet, p.above, p.below, p.stateHidden);
    // WM_STATE is the manager's.
    t.iconic = windowManager_ && p.iconic;
    if (!p.netPid || t.overrideRedirect || identified.insert(*p.netPid).second) {
      t.wmInstance = p.wmInstance;
      t.wmClass = p.wmClass;
      t.gtkApplicationId = p.gtkApplicationId;
    }
    out.windows.push_back(std::move(t));
  }

  if (withActive) {
    uint32_t target = 0;
    if (windowManager_ && active_ && *active_) {
      target = *active_;
    } else if (focus_ && focus_->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
      // Focus follows the pointer: the top-level under it has it.
      if (pointer_) target = pointer_->child;
    } else if (focus_ && focus_->focus != XCB_NONE) {
      target = focus_->focus;
    }
    // The focus may sit on a window inside a top-level.
    for (int depth = 0; target && depth < kMaxFrameDepth; ++depth) {
      const auto hit = std::find_if(out.windows.begin(), out.windows.end(),
                                    [&](const TopLevel& t) { return t.client == target || t.frame == target; });
      if (hit != out.windows.end()) {
        out.activeClient = hit->client;
        break;
      }
      auto up = own(static_cast<xcb_query_tree_reply_t*>(l.wait(xcb_query_tree(l.xcb(), target).sequence, nullptr)));
      if (!up || up->parent == XCB_NONE || up->parent == root_) break;
      target = up->parent;
    }
  }
  return out;
}

TopLevels::~TopLevels() { delete atoms_; }

const TopLevels::Atoms* TopLevels::connect(Link& l) {
  // Atoms are the server's, the same on every link: interned once.
  std::lock_guard<std::mutex> guard(lock_);
  if (atoms_) return atoms_;
  xcb_connection_t* c = l.xcb();
  const char* names[] = {"_NET_CLIENT_LIST_STACKING",
                         "_NET_SUPPORTING_WM_CHECK",
                         "_NET_ACTIVE_WINDOW",
                         "_NET_WM_PID",
                         "_NET_WM_NAME",
                         "UTF8_STRING",
                         "_NET_WM_WINDOW_OPACITY",
                         "_NET_WM_WINDOW_TYPE",
                         "_NET_WM_STATE",
                         "_GTK_APPLICATION_ID",
                         "WM_STATE",
                         "_NET_WM_WINDOW_TYPE_NORMAL",
                         "_NET_WM_WINDOW_TYPE_DIALOG",
                         "_NET_WM_WINDOW_TYPE_DOCK",
                         "_NET_WM_WINDOW_TYPE_DESKTOP",
                         "_NET_WM_WINDOW_TYPE_MENU",
                         "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                         "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                         "_NET_WM_WINDOW_TYPE_COMBO",
                         "_NET_WM_WINDOW_TYPE_TOOLTIP",
                         "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                         "_NET_WM_WINDOW_TYPE_UTILITY",
                         "_NET_WM_WINDOW_TYPE_TOOLBAR",
                         "_NET_WM_WINDOW_TYPE_SPLASH",
                         "_NET_WM_WINDOW_TYPE_DND",
                         "_NET_WM_STATE_ABOVE",
                         "_NET_WM_STATE_BELOW",
                         "_NET_WM_STATE_HIDDEN"};
  constexpr size_t n = sizeof names / sizeof names[0];
  static_assert(n * sizeof(xcb_atom_t) == sizeof(Atoms));
  xcb_intern_atom_cookie_t cookies[n];
  for (size_t i = 0; i < n; ++i)
    cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
  xcb_atom_t values[n];
  for (size_t i = 0; i < n; ++i) {
    auto r = own(static_cast<xcb_intern_atom_reply_t*>(l.wait((cookies[i]).sequence, nullptr)));
    if (!r) return nullptr;
    values[i] = r->atom;
  }
  atoms_ = new Atoms;
  std::memcpy(static_cast<void*>(atoms_), values, sizeof values);
  return atoms_;
}

TopLevels::Tracker& TopLevels::tracker(Link& l, const Atoms& a) {
  if (EventWatch* w = l.watch(this)) return static_cast<Tracker&>(*w);
  return static_cast<Tracker&>(l.addWatch(this, std::make_unique<Tracker>(a, l.root())));
}

std::optional<Scan> TopLevels::scan(bool withActive) {
  Link& l = c_.here();
  const Atoms* a = connect(l);
  if (!a) return std::nullopt;
  Tracker& t = tracker(l, *a);
  if (!t.refresh(l, withActive)) return std::nullopt;
  return t.assemble(l, withActive);
}

uint64_t TopLevels::rescans() {
  Link& l = c_.here();
  const Atoms* a = connect(l);
  return a ? tracker(l, *a).rescans() : 0;
}

bool TopLevels::activate(const TopLevel& window, bool windowManager, std::chrono::milliseconds wait) {
  Link& l = c_.here();
  const Atoms* atoms = connect(l);
  if (!atoms) return false;
  xcb_connection_t* c = l.xcb();
  const xcb_window_t rootWindow = l.root();
  const xcb_window_t client = window.client;
  if (windowManager) {
    // EWMH: source 2 (a pager: acting for the user, so the manager does not
    // refuse it as focus stealing).
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = client;
    ev.type = atoms->activeWindow;
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, rootWindow, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
  } else {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_map_window(c, client);
    xcb_configure_window(c, client, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    // Checked: a window that vanished meanwhile answers with an error here,
    // not in some later reply.
    if (!l.succeeded(xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, client, XCB_CURRENT_TIME)))
      return false;
  }
  xcb_flush(c);
  // The manager acts on its own time: watch for the change it makes.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    bool done = false;
    if (windowManager) {
      const Prop active = take(l, ask(c, rootWindow, atoms->activeWindow, XCB_ATOM_WINDOW, 1));
      done = active.card32() == client;
    } else {
      auto focus = own(static_cast<xcb_get_input_focus_reply_t*>(l.wait(xcb_get_input_focus(c).sequence, nullptr)));
      done = focus && focus->focus == client;
    }
    if (done) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vantor::x11
