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

struct PropertyCookies {
  xcb_get_property_cookie_t pid, netName, opacity, type, state, wmState;
};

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

TopLevels::~TopLevels() { delete atoms_; }

bool TopLevels::connect(Link& l) {
  // Atoms are the server's, the same on every link: interned once.
  if (atoms_) return true;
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
    if (!r) return false;
    values[i] = r->atom;
  }
  atoms_ = new Atoms;
  std::memcpy(static_cast<void*>(atoms_), values, sizeof values);
  return true;
}

std::optional<Scan> TopLevels::scan(bool withActive) {
  std::lock_guard<std::mutex> guard(lock_);
  Link& l = c_.here();
  if (!connect(l)) return std::nullopt;
  xcb_connection_t* c = l.xcb();
  const xcb_window_t rootWindow = l.root();
  const Atoms& a = *atoms_;

  // Round 1: the root's children, the window manager's list and the focus.
  auto treeCookie = xcb_query_tree(c, rootWindow);
  auto stackCookie = ask(c, rootWindow, a.clientListStacking, XCB_ATOM_WINDOW, 1u << 16);
  auto checkCookie = ask(c, rootWindow, a.supportingWmCheck, XCB_ATOM_WINDOW, 1);
  auto activeCookie = ask(c, rootWindow, a.activeWindow, XCB_ATOM_WINDOW, 1);
  auto focusCookie = xcb_get_input_focus(c);
  auto pointerCookie = xcb_query_pointer(c, rootWindow);
  auto rootGeometryCookie = xcb_get_geometry(c, rootWindow);
  auto tree = own(static_cast<xcb_query_tree_reply_t*>(l.wait((treeCookie).sequence, nullptr)));
  Prop stack = take(l, stackCookie), check = take(l, checkCookie), active = take(l, activeCookie);
  auto focus = own(static_cast<xcb_get_input_focus_reply_t*>(l.wait((focusCookie).sequence, nullptr)));
  auto pointer = own(static_cast<xcb_query_pointer_reply_t*>(l.wait((pointerCookie).sequence, nullptr)));
  auto rootGeometry = own(static_cast<xcb_get_geometry_reply_t*>(l.wait(rootGeometryCookie.sequence, nullptr)));
  if (!tree) return std::nullopt;

  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  const std::vector<xcb_window_t> children(kids, kids + xcb_query_tree_children_length(tree.get()));
  std::map<xcb_window_t, size_t> stackIndex;
  for (size_t i = 0; i < children.size(); ++i) stackIndex[children[i]] = i;

  // Round 2: every root child's attributes and geometry; the check
  // window's own property (EWMH: a live manager points it at itself, a
  // stale one from a manager that exited does not); each client's parent.
  std::vector<xcb_get_window_attributes_cookie_t> attrCookies;
  std::vector<xcb_get_geometry_cookie_t> geomCookies;
  for (xcb_window_t w : children) {
    attrCookies.push_back(xcb_get_window_attributes(c, w));
    geomCookies.push_back(xcb_get_geometry(c, w));
  }
  const auto checkWindow = check.card32();
  std::optional<xcb_get_property_cookie_t> checkSelf;
  if (checkWindow) checkSelf = ask(c, *checkWindow, a.supportingWmCheck, XCB_ATOM_WINDOW, 1);
  const std::vector<uint32_t> clients = stack.card32s();

  struct Child {
    bool alive = false, viewable = false, overrideRedirect = false, inputOnly = false;
    Rect bounds;
  };
  std::vector<Child> info(children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    auto attr = own(static_cast<xcb_get_window_attributes_reply_t*>(l.wait((attrCookies[i]).sequence, nullptr)));
    auto geom = own(static_cast<xcb_get_geometry_reply_t*>(l.wait((geomCookies[i]).sequence, nullptr)));
    if (!attr || !geom) continue;
    info[i].alive = true;
    info[i].viewable = attr->map_state == XCB_MAP_STATE_VIEWABLE;
    info[i].overrideRedirect = attr->override_redirect;
    info[i].inputOnly = attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    const double border = 2.0 * geom->border_width;
    info[i].bounds = Rect::make(geom->x, geom->y, geom->width + border, geom->height + border);
  }
  Scan out;
  if (rootGeometry) out.screen = Rect::make(0, 0, rootGeometry->width, rootGeometry->height);
  if (checkSelf) out.windowManager = take(l, *checkSelf).card32() == checkWindow;

  std::vector<TopLevel> found;
  auto fromChild = [&](size_t i, xcb_window_t client, bool managed) {
    TopLevel t;
    t.client = client;
    t.frame = children[i];
    t.viewable = info[i].viewable;
    t.overrideRedirect = info[i].overrideRedirect;
    t.inputOnly = info[i].inputOnly;
    t.managed = managed;
    t.rootBounds = info[i].bounds;
    found.push_back(t);
  };

  if (out.windowManager) {
    // Walk each client up to its root child, one pipelined round per level.
    std::map<xcb_window_t, xcb_window_t> frameOf;
    std::vector<std::pair<xcb_window_t, xcb_window_t>> pending;  // client, window to ask about
    for (uint32_t client : clients) pending.push_back({client, client});
    for (int depth = 0; depth < kMaxFrameDepth && !pending.empty(); ++depth) {
      std::vector<xcb_query_tree_cookie_t> cookies;
      for (const auto& p : pending) cookies.push_back(xcb_query_tree(c, p.second));
      std::vector<std::pair<xcb_window_t, xcb_window_t>> next;
      for (size_t i = 0; i < pending.size(); ++i) {
        auto r = own(static_cast<xcb_query_tree_reply_t*>(l.wait((cookies[i]).sequence, nullptr)));
        if (!r) continue;  // gone
        // A parent among the root's children is the frame: no need to ask
        // about it in another round.
        if (r->parent == rootWindow)
          frameOf[pending[i].first] = pending[i].second;
        else if (stackIndex.count(r->parent))
          frameOf[pending[i].first] = r->parent;
        else
          next.push_back({pending[i].first, r->parent});
      }
      pending.swap(next);
    }
    std::map<xcb_window_t, bool> isFrame;
    for (const auto& [client, frame] : frameOf) {
      const auto it = stackIndex.find(frame);
      if (it == stackIndex.end() || !info[it->second].alive) continue;
      fromChild(it->second, client, true);
      isFrame[frame] = true;
    }
    for (size_t i = 0; i < children.size(); ++i)
      if (info[i].alive && info[i].overrideRedirect && !isFrame.count(children[i])) fromChild(i, children[i], false);
  } else {
    for (size_t i = 0; i < children.size(); ++i)
      if (info[i].alive) fromChild(i, children[i], false);
  }
  // Front to back: the root's last child is on top.
  std::sort(found.begin(), found.end(),
            [&](const TopLevel& x, const TopLevel& y) { return stackIndex[x.frame] > stackIndex[y.frame]; });

  // Round 3: what each client says about itself. WM_STATE is the
  // manager's, so it is asked only when one runs.
  std::vector<PropertyCookies> cookies;
  for (const TopLevel& t : found) {
    const xcb_window_t w = t.client;
    PropertyCookies k{};
    k.pid = ask(c, w, a.pid, XCB_ATOM_CARDINAL, 1);
    k.netName = ask(c, w, a.netName, a.utf8, kTitleLongs);
    k.opacity = ask(c, w, a.opacity, XCB_ATOM_CARDINAL, 1);
    k.type = ask(c, w, a.type, XCB_ATOM_ATOM, 64);
    k.state = ask(c, w, a.state, XCB_ATOM_ATOM, 64);
    if (out.windowManager) k.wmState = ask(c, w, a.wmState, a.wmState, 2);
    cookies.push_back(k);
  }
  std::vector<TopLevel> windows;
  for (size_t i = 0; i < found.size(); ++i) {
    TopLevel t = found[i];
    const PropertyCookies& k = cookies[i];
    Prop pid = take(l, k.pid), netName = take(l, k.netName), opacity = take(l, k.opacity), type = take(l, k.type),
         state = take(l, k.state);
    Prop wmState;
    if (out.windowManager) wmState = take(l, k.wmState);
    if (pid.gone || netName.gone || wmState.gone) continue;  // vanished between list and lookup
    if (const auto p = pid.card32(); p && *p > 0 && *p <= 0x7FFFFFFF) t.pid = static_cast<pid_t>(*p);
    if (netName.present()) t.title = netName.text();
    if (const auto o = opacity.card32()) t.alpha = static_cast<double>(*o) / 0xFFFFFFFFu;
    // The first type the window names that we know decides (EWMH: in order
    // of preference).
    for (uint32_t atom : type.card32s()) {
      const std::pair<xcb_atom_t, WindowKind> known[] = {
          {a.typeNormal, WindowKind::Normal},         {a.typeDialog, WindowKind::Dialog},
          {a.typeDock, WindowKind::Dock},             {a.typeDesktop, WindowKind::Desktop},
          {a.typeMenu, WindowKind::Menu},             {a.typeDropdown, WindowKind::Menu},
          {a.typePopup, WindowKind::Menu},            {a.typeCombo, WindowKind::Menu},
          {a.typeTooltip, WindowKind::Tooltip},       {a.typeNotification, WindowKind::Notification},
          {a.typeUtility, WindowKind::Utility},       {a.typeToolbar, WindowKind::Utility},
          {a.typeSplash, WindowKind::Other},          {a.typeDnd, WindowKind::Other}};
      const auto hit = std::find_if(std::begin(known), std::end(known), [&](const auto& k2) { return k2.first == atom; });
      if (hit == std::end(known)) continue;
      t.kind = hit->second;
      t.kindSet = true;
      break;
    }
    for (uint32_t atom : state.card32s()) {
      if (atom == a.stateAbove) t.above = true;
      if (atom == a.stateBelow) t.below = true;
      if (atom == a.stateHidden) t.stateHidden = true;
    }
    // ICCCM WM_STATE: 3 is IconicState.
    if (const auto s = wmState.card32()) t.iconic = *s == 3;
    windows.push_back(std::move(t));
  }

  // Round 4, smaller: the legacy title where there is no UTF-8 one, and
  // the identity hints (WM_CLASS, the GTK application id), which the
  // application model needs from one ordinary window per process; windows
  // without a pid all ask, since their owner is not known yet.
  struct HintCookies {
    size_t index;
    bool name, identity;
    xcb_get_property_cookie_t nameCookie, classCookie, gtkCookie;
  };
  std::vector<HintCookies> hints;
  std::set<pid_t> identified;
  for (size_t i = 0; i < windows.size(); ++i) {
    const TopLevel& t = windows[i];
    // Popups often carry no hints, so they never stand for their process.
    const bool identity = !t.pid || t.overrideRedirect || identified.insert(*t.pid).second;
    HintCookies h{i, !t.title, identity, {}, {}, {}};
    if (!h.name && !h.identity) continue;
    if (h.name) h.nameCookie = ask(c, t.client, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleLongs);
    if (h.identity) {
      h.classCookie = ask(c, t.client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
      h.gtkCookie = ask(c, t.client, a.gtkApplicationId, a.utf8, 256);
    }
    hints.push_back(h);
  }
  for (const HintCookies& h : hints) {
    TopLevel& t = windows[h.index];
    if (h.name) {
      Prop name = take(l, h.nameCookie);
      if (name.present()) {
        if (name.reply->type == a.utf8)
          t.title = untilNul(name.text());
        else if (name.reply->format == 8)
          t.title = legacyText(l.display(), *name.reply);
      }
    }
    if (h.identity) {
      const std::string cls = take(l, h.classCookie).text();
      t.wmInstance = untilNul(cls);
      t.wmClass = untilNul(cls, t.wmInstance.size() + 1);
      t.gtkApplicationId = untilNul(take(l, h.gtkCookie).text());
    }
  }

  // Owners that do not set _NET_WM_PID: ask the X-Resource extension which
  // local process holds the connection that made each window.
  std::vector<xcb_res_client_id_spec_t> specs;
  for (const TopLevel& t : windows)
    if (!t.pid) specs.push_back({t.client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID});
  if (!specs.empty() && l.hasXRes()) {
    const uint32_t clientBits = ~xcb_get_setup(c)->resource_id_mask;
    // A window gone meanwhile only yields no answer for it.
    auto ids = own(static_cast<xcb_res_query_client_ids_reply_t*>(
        l.wait(xcb_res_query_client_ids(c, static_cast<uint32_t>(specs.size()), specs.data()).sequence, nullptr)));
    if (ids) {
      std::map<uint32_t, pid_t> pidOfClient;
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
            xcb_res_client_id_value_value_length(it.data) < 1)
          continue;
        const auto p = static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
        if (p > 0) pidOfClient[it.data->spec.client] = p;
      }
      for (TopLevel& t : windows) {
        if (t.pid) continue;
        // The server answers with the client's base id, not the window.
        for (const auto& [base, p] : pidOfClient) {
          if ((t.client & clientBits) == (base & clientBits)) t.pid = p;
        }
      }
    }
  }

  if (withActive) {
    uint32_t target = 0;
    const auto activeWindow = active.card32();
    if (out.windowManager && activeWindow && *activeWindow) {
      target = *activeWindow;
    } else if (focus && focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
      // Focus follows the pointer: the top-level under it has it.
      if (pointer) target = pointer->child;
    } else if (focus && focus->focus != XCB_NONE) {
      target = focus->focus;
    }
    // The focus may sit on a window inside a top-level.
    for (int depth = 0; target && depth < kMaxFrameDepth; ++depth) {
      const auto hit = std::find_if(windows.begin(), windows.end(),
                                    [&](const TopLevel& t) { return t.client == target || t.frame == target; });
      if (hit != windows.end()) {
        out.activeClient = hit->client;
        break;
      }
      auto up = own(static_cast<xcb_query_tree_reply_t*>(l.wait((xcb_query_tree(c, target)).sequence, nullptr)));
      if (!up || up->parent == XCB_NONE || up->parent == rootWindow) break;
      target = up->parent;
    }
  }
  out.windows = std::move(windows);
  return out;
}

bool TopLevels::activate(const TopLevel& window, bool windowManager, std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> guard(lock_);
  Link& l = c_.here();
  if (!connect(l)) return false;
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
    ev.type = atoms_->activeWindow;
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
      const Prop active = take(l, ask(c, rootWindow, atoms_->activeWindow, XCB_ATOM_WINDOW, 1));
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
