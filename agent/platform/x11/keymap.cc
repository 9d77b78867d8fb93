#include "platform/x11/keymap.h"

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/errors.h"

namespace vantor::x11 {
namespace {

constexpr std::array<KeySym, 128> makeTable() {
  std::array<KeySym, 128> t{};
  const struct {
    uint16_t code;
    KeySym sym;
  } entries[] = {
      {0, XK_a},          {1, XK_s},           {2, XK_d},          {3, XK_f},          {4, XK_h},
      {5, XK_g},          {6, XK_z},           {7, XK_x},          {8, XK_c},          {9, XK_v},
      {11, XK_b},         {12, XK_q},          {13, XK_w},         {14, XK_e},         {15, XK_r},
      {16, XK_y},         {17, XK_t},          {18, XK_1},         {19, XK_2},         {20, XK_3},
      {21, XK_4},         {22, XK_6},          {23, XK_5},         {24, XK_equal},     {25, XK_9},
      {26, XK_7},         {27, XK_minus},      {28, XK_8},         {29, XK_0},         {30, XK_bracketright},
      {31, XK_o},         {32, XK_u},          {33, XK_bracketleft}, {34, XK_i},       {35, XK_p},
      {36, XK_Return},    {37, XK_l},          {38, XK_j},         {39, XK_apostrophe}, {40, XK_k},
      {41, XK_semicolon}, {42, XK_backslash},  {43, XK_comma},     {44, XK_slash},     {45, XK_n},
      {46, XK_m},         {47, XK_period},     {48, XK_Tab},       {49, XK_space},     {50, XK_grave},
      {51, XK_BackSpace}, {53, XK_Escape},     {54, XK_Super_R},   {55, XK_Super_L},   {56, XK_Shift_L},
      {57, XK_Caps_Lock}, {58, XK_Alt_L},      {59, XK_Control_L}, {60, XK_Shift_R},   {61, XK_Alt_R},
      {62, XK_Control_R}, {64, XK_F17},        {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add},
      {71, XK_Num_Lock},  {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume}, {74, XF86XK_AudioMute},
      {75, XK_KP_Divide}, {76, XK_KP_Enter},   {78, XK_KP_Subtract}, {79, XK_F18},     {80, XK_F19},
      {81, XK_KP_Equal},  {82, XK_KP_0},       {83, XK_KP_1},      {84, XK_KP_2},      {85, XK_KP_3},
      {86, XK_KP_4},      {87, XK_KP_5},       {88, XK_KP_6},      {89, XK_KP_7},      {90, XK_F20},
      {91, XK_KP_8},      {92, XK_KP_9},       {96, XK_F5},        {97, XK_F6},        {98, XK_F7},
      {99, XK_F3},        {100, XK_F8},        {101, XK_F9},       {103, XK_F11},      {105, XK_F13},
      {106, XK_F16},      {107, XK_F14},       {109, XK_F10},      {111, XK_F12},      {113, XK_F15},
      {114, XK_Help},     {115, XK_Home},      {116, XK_Prior},    {117, XK_Delete},   {118, XK_F4},
      {119, XK_End},      {120, XK_F2},        {121, XK_Next},     {122, XK_F1},       {123, XK_Left},
      {124, XK_Right},    {125, XK_Down},      {126, XK_Up},
  };
  for (const auto& e : entries) t[e.code] = e.sym;
  return t;
}

constexpr auto kTable = makeTable();

}  // namespace

KeySym keysymForVirtualKey(uint16_t code) { return code < kTable.size() ? kTable[code] : NoSymbol; }

}  // namespace vantor::x11

namespace vantor::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server may take to announce a map change, and a client to
// answer a ping, before we go on without them. A busy client can lag
// seconds behind fast typing; waiting for it is what keeps its keys right.
constexpr auto kNotifyDeadline = std::chrono::milliseconds(1000);
constexpr auto kCatchUpDeadline = std::chrono::milliseconds(10000);
// A focused client that cannot be pinged gets this long to read its keys.
constexpr auto kCatchUpFallback = std::chrono::milliseconds(50);

// Waits until the connection has something to read or the deadline passes.
bool waitReadable(Display* d, Clock::time_point deadline) {
  while (!XPending(d)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  return true;
}

bool isPrintable(char32_t c) { return c >= 0x20 && !(c >= 0x7f && c < 0xa0) && c <= 0x10FFFF; }

std::vector<char32_t> codePoints(const std::u16string& units) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    out.push_back(c);
  }
  return out;
}

unsigned effectiveGroup(XkbDescPtr xkb, KeyCode kc, unsigned group) {
  const unsigned n = XkbKeyNumGroups(xkb, kc);
  if (group < n) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, kc);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: {
      const unsigned g = XkbOutOfRangeGroupNumber(info);
      return g < n ? g : 0;
    }
    case XkbClampIntoRange: return n - 1;
    default: return group % n;
  }
}

// The level a key gives with these modifiers in this group.
unsigned levelFor(XkbDescPtr xkb, KeyCode kc, unsigned group, unsigned mods) {
  const XkbKeyTypePtr type = XkbKeyKeyType(xkb, kc, group);
  const unsigned masked = mods & type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& e = type->map[i];
    if (e.active && e.mods.mask == masked) return e.level;
  }
  return 0;
}

}  // namespace

Keymap::Keymap() = default;

Keymap::~Keymap() {
  try {
    endOfCommand();
  } catch (const HelperError&) {
    // A server that no longer answers keeps what it has.
  }
  if (pristine_) XkbFreeKeyboard(pristine_, XkbAllComponentsMask, True);
  if (working_) XkbFreeKeyboard(working_, XkbAllComponentsMask, True);
}

// Xlib cannot bound its own round trips (XkbGetMap, XkbGetState,
// XkbQueryExtension): a bounded one just before shows that the server
// answers, so a stopped server fails the command at the deadline instead
// of hanging it.
void Keymap::answering() { link_->sync(); }

bool Keymap::connect() {
  if (link_ || triedConnect_) return link_ != nullptr;
  triedConnect_ = true;
  std::string error;
  auto link = Link::open(&error);
  if (!link) throw HelperError(code::kFailed, error);
  link_ = std::move(link);
  d_ = link_->display();
  answering();
  int opcode = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d_, &opcode, &xkbEvent_, &xkbError, &major, &minor)) {
    link_.reset();
    d_ = nullptr;
    return false;
  }
  XkbSelectEvents(d_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                  XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
  // Answers to our pings come back to the root window.
  XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  link_->sync();
  return true;
}

// Map notifications that arrive here were caused by someone else: ours are
// consumed where we make the change.
void Keymap::processEvents() {
  while (XPending(d_)) {
    XEvent e;
    XNextEvent(d_, &e);
    noteEvent(e);
  }
}

void Keymap::noteEvent(XEvent& e) {
  if (e.type == MappingNotify) {
    XRefreshKeyboardMapping(&e.xmapping);
    if (e.xmapping.request != MappingPointer) stale_ = true;
  } else if (e.type == xkbEvent_) {
    const auto* xe = reinterpret_cast<XkbEvent*>(&e);
    if (xe->any.xkb_type == XkbNewKeyboardNotify || xe->any.xkb_type == XkbMapNotify) stale_ = true;
  }
}

void Keymap::refresh() {
  if (!stale_) return;
  stale_ = false;
  indexedState_ = ~0u;
  constexpr unsigned kParts = XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask;
  answering();
  XkbDescPtr fresh = XkbGetMap(d_, kParts, XkbUseCoreKbd);
  if (!fresh) return;
  if (working_) XkbFreeKeyboard(working_, XkbAllComponentsMask, True);
  working_ = fresh;
  // While our bindings stand, the map we restore to stays the one we bound
  // against.
  if (!boundTo_.empty()) return;
  if (pristine_) XkbFreeKeyboard(pristine_, XkbAllComponentsMask, True);
  answering();
  pristine_ = XkbGetMap(d_, kParts, XkbUseCoreKbd);
  spares_.clear();
  for (unsigned kc = working_->min_key_code; kc <= working_->max_key_code; ++kc)
    if (XkbKeyNumGroups(working_, kc) == 0 && working_->map->modmap[kc] == 0) spares_.push_back(static_cast<KeyCode>(kc));
}

void Keymap::index() {
  if (!working_) return;
  XkbStateRec state{};
  answering();
  if (XkbGetState(d_, XkbUseCoreKbd, &state) != Success) return;
  const unsigned key = (static_cast<unsigned>(state.group) << 8) | state.locked_mods;
  if (key == indexedState_) return;
  indexedState_ = key;
  bySym_.clear();
  byChar_.clear();
  shiftKey_ = 0;
  for (unsigned kc = working_->min_key_code; kc <= working_->max_key_code; ++kc) {
    if (XkbKeyNumGroups(working_, kc) == 0) continue;
    const unsigned group = effectiveGroup(working_, static_cast<KeyCode>(kc), state.group);
    // A virtual key names a key by what it gives alone, whatever is locked.
    const KeySym base = XkbKeySymEntry(working_, kc, levelFor(working_, static_cast<KeyCode>(kc), group, 0), group);
    if (base != NoSymbol) bySym_.emplace(base, Place{static_cast<KeyCode>(kc), false});
    if (base == XK_Shift_L && !shiftKey_) shiftKey_ = static_cast<KeyCode>(kc);
    for (bool shift : {false, true}) {
      const unsigned mods = state.locked_mods | (shift ? ShiftMask : 0);
      const unsigned level = levelFor(working_, static_cast<KeyCode>(kc), group, mods);
      const KeySym sym = XkbKeySymEntry(working_, kc, level, group);
      if (sym == NoSymbol) continue;
      const Place place{static_cast<KeyCode>(kc), shift};
      const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
      if (c == 0) continue;
      auto [it, added] = byChar_.emplace(c, place);
      if (!added && it->second.shift && !shift) it->second = place;
    }
  }
}

const Keymap::Place* Keymap::placeOf(char32_t c) {
  const auto it = byChar_.find(c);
  return it == byChar_.end() ? nullptr : &it->second;
}

void Keymap::bindMissing(const std::vector<KeySym>& syms, const std::set<KeyCode>& keep) {
  if (!working_ || syms.empty()) return;
  std::vector<std::pair<KeyCode, KeySym>> batch;
  std::set<KeyCode> taken = keep;
  for (KeySym sym : syms) {
    // A free spare first, else the one used longest ago.
    KeyCode pick = 0;
    for (KeyCode kc : spares_)
      if (!boundTo_.count(kc) && !taken.count(kc)) {
        pick = kc;
        break;
      }
    if (!pick) {
      uint64_t oldest = UINT64_MAX;
      for (KeyCode kc : spares_)
        if (!taken.count(kc) && lastUse_[kc] < oldest) oldest = lastUse_[kc], pick = kc;
    }
    if (!pick) break;
    taken.insert(pick);
    batch.emplace_back(pick, sym);
  }
  if (batch.empty()) return;
  bool reuses = false;
  for (const auto& [kc, sym] : batch) reuses = reuses || usedSinceCatchUp_.count(kc);
  // A client may still hold unread presses of a keycode we are about to
  // rebind; it must read them against the binding they were made with.
  if (reuses) catchUp();
  KeyCode first = 255, last = 0;
  for (const auto& [kc, sym] : batch) {
    // An alphabetic key with the character's lower and upper case, as the
    // layout's own letters are: under Caps Lock clients change the case of
    // a key whose levels do not differ, so the case is chosen with Shift.
    int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
    XkbChangeTypesOfKey(working_, kc, 1, XkbGroup1Mask, types, nullptr);
    KeySym* levels = XkbResizeKeySyms(working_, kc, 2);
    XConvertCase(sym, &levels[0], &levels[1]);
    boundTo_[kc] = sym;
    lastUse_[kc] = ++uses_;
    first = std::min(first, kc);
    last = std::max(last, kc);
  }
  applyChange(working_, first, last);
  indexedState_ = ~0u;
  index();
}

// One change for the whole range, then wait until the server has applied
// it and told its clients (its notification to us follows theirs).
void Keymap::applyChange(XkbDescPtr from, KeyCode first, KeyCode last) {
  processEvents();
  XkbMapChangesRec changes{};
  changes.changed = XkbKeySymsMask;
  changes.first_key_sym = first;
  changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
  XkbChangeMap(d_, from, &changes);
  link_->sync();
  const auto deadline = Clock::now() + kNotifyDeadline;
  while (waitReadable(d_, deadline)) {
    XEvent e;
    XNextEvent(d_, &e);
    if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
      if (e.xmapping.request == MappingKeyboard) break;
    } else if (e.type == xkbEvent_ && reinterpret_cast<XkbEvent*>(&e)->any.xkb_type == XkbMapNotify) {
      break;
    }
  }
}

void Keymap::restore() {
  if (boundTo_.empty() || !pristine_) return;
  catchUp();
  KeyCode first = 255, last = 0;
  for (const auto& [kc, sym] : boundTo_) {
    XkbChangeTypesOfKey(working_, kc, 0, XkbGroup1Mask, nullptr, nullptr);
    first = std::min(first, kc);
    last = std::max(last, kc);
  }
  applyChange(pristine_, first, last);
  boundTo_.clear();
  lastUse_.clear();
  indexedState_ = ~0u;
}

// Pings the focused client (_NET_WM_PING, EWMH) and waits for its answer:
// a client handles its events in order, so by then it has read every key
// sent before, and looked each up in the map as it stood.
void Keymap::catchUp() {
  usedSinceCatchUp_.clear();
  // Asked over XCB, each answer bounded by the deadline.
  xcb_connection_t* c = link_->xcb();
  const Window root = link_->root();
  auto atom = [&](const char* name) -> Atom {
    auto reply = link_->reply<xcb_intern_atom_reply_t>(xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name));
    return reply ? reply->atom : None;
  };
  const Atom protocols = atom("WM_PROTOCOLS");
  const Atom ping = atom("_NET_WM_PING");
  auto pingable = [&](Window w) {
    auto reply = link_->reply<xcb_get_property_reply_t>(
        xcb_get_property(c, 0, static_cast<xcb_window_t>(w), static_cast<xcb_atom_t>(protocols), XCB_ATOM_ATOM, 0, 64));
    if (!reply || reply->format != 32) return false;
    const auto* list = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int n = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(list, list + n, static_cast<xcb_atom_t>(ping)) != list + n;
  };
  Window focus = None;
  if (auto reply = link_->reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c))) focus = reply->focus;
  if (focus == PointerRoot || focus == None) {
    auto pointer = link_->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(c, static_cast<xcb_window_t>(root)));
    focus = pointer ? pointer->child : None;
  }
  Window target = None;
  // Up from the focus window, then down from it (a frame holds its client).
  for (Window w = focus; w != None && w != root && target == None;) {
    if (pingable(w)) target = w;
    auto tree = link_->reply<xcb_query_tree_reply_t>(xcb_query_tree(c, static_cast<xcb_window_t>(w)));
    if (!tree) break;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < n && target == None && w == focus; ++i)
      if (pingable(children[i])) target = children[i];
    w = tree->parent;
  }
  // A client that let a ping go unanswered is not waited for again.
  if (target == None || target == unresponsive_) {
    std::this_thread::sleep_for(kCatchUpFallback);
    return;
  }
  const long mine = static_cast<long>(++pings_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(ping);
  e.xclient.data.l[1] = mine;
  e.xclient.data.l[2] = static_cast<long>(target);
  XSendEvent(d_, target, False, NoEventMask, &e);
  XFlush(d_);
  const auto deadline = Clock::now() + kCatchUpDeadline;
  while (waitReadable(d_, deadline)) {
    XEvent got;
    XNextEvent(d_, &got);
    if (got.type == ClientMessage && got.xclient.message_type == protocols &&
        static_cast<Atom>(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == mine)
      return;
    noteEvent(got);
  }
  unresponsive_ = target;
}

void Keymap::fake(KeyCode code, bool down) {
  XTestFakeKeyEvent(d_, code, down ? True : False, CurrentTime);
  if (down) down_.insert(code);
  else down_.erase(code);
}

void Keymap::setShift(bool down) {
  if (down == shiftDown_ || !shiftKey_) return;
  fake(shiftKey_, down);
  shiftDown_ = down;
}

void Keymap::virtualKey(uint16_t code, bool down) {
  if (!connect()) return;
  if (!down) {
    const auto it = virtualDown_.find(code);
    if (it == virtualDown_.end()) return;
    fake(it->second, false);
    virtualDown_.erase(it);
    link_->sync();
    return;
  }
  const KeySym sym = keysymForVirtualKey(code);
  if (sym == NoSymbol) return;
  processEvents();
  refresh();
  index();
  if (!bySym_.count(sym)) bindMissing({sym}, {});
  const auto it = bySym_.find(sym);
  if (it == bySym_.end()) return;
  fake(it->second.code, true);
  if (boundTo_.count(it->second.code)) usedSinceCatchUp_.insert(it->second.code);
  virtualDown_[code] = it->second.code;
  link_->sync();
}

void Keymap::type(const std::u16string& units) {
  if (!connect()) return;
  processEvents();
  refresh();
  index();
  std::vector<char32_t> chars;
  for (char32_t c : codePoints(units))
    if (isPrintable(c)) chars.push_back(c);
  size_t from = 0;
  while (from < chars.size()) {
    // The longest run whose missing characters fit the spare keycodes,
    // bound in one change (all of a chunk, unless the layout lacks more of
    // its characters than there are spares).
    std::vector<KeySym> missing;
    std::set<KeyCode> keep;
    size_t to = from;
    for (; to < chars.size(); ++to) {
      if (const Place* p = placeOf(chars[to])) {
        if (boundTo_.count(p->code)) keep.insert(p->code);
        continue;
      }
      const KeySym sym = xkb_utf32_to_keysym(static_cast<uint32_t>(chars[to]));
      if (sym == NoSymbol || std::find(missing.begin(), missing.end(), sym) != missing.end()) continue;
      if (missing.size() + keep.size() >= spares_.size() && to > from) break;
      missing.push_back(sym);
    }
    bindMissing(missing, keep);
    for (; from < to; ++from) {
      const Place* place = placeOf(chars[from]);
      if (!place) continue;  // no spare keycode could carry it
      const Place p = *place;
      setShift(p.shift);
      fake(p.code, true);
      fake(p.code, false);
      if (boundTo_.count(p.code)) {
        usedSinceCatchUp_.insert(p.code);
        lastUse_[p.code] = ++uses_;
      }
    }
  }
  setShift(false);
  link_->sync();
}

void Keymap::endOfCommand() {
  if (!d_) return;
  for (const auto& [code, kc] : virtualDown_) down_.insert(kc);
  virtualDown_.clear();
  setShift(false);
  const std::set<KeyCode> still = down_;
  for (KeyCode kc : still) fake(kc, false);
  if (!still.empty()) link_->sync();
  restore();
}

}  // namespace vantor::x11
