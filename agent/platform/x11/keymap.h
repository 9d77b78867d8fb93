#pragma once
// Virtual key codes on the wire (0..127, US-ANSI key positions) and the X
// keysyms they press, and the keyboard through which keys and typed
// characters reach the server.

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/x11/connection.h"

namespace vantor::x11 {

// NoSymbol for a code without an entry (and for fn, which has no X key).
// Plain data, testable without a server.
KeySym keysymForVirtualKey(uint16_t code);

// Presses keys through XTest on a connection of its own (the display named
// by DISPLAY), owned by the one thread that posts input (the work queue).
// The keyboard map is read once and kept current from the server's map
// notifications. Every wait on the server is bounded: one that does not
// answer in time fails the command with HelperError "failed".
//
// A character or key the layout lacks is bound to a spare keycode (one
// with no symbols, reserved when the map is read): all of one chunk's
// missing characters in a single map change, pressed only once the server
// has applied it. endOfCommand() releases whatever is still down and puts
// every bound keycode back exactly as it was, after the focused client has
// read the keys that used it.
class Keymap {
 public:
  Keymap();
  ~Keymap();
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // The key of a virtual key code goes down or up; skipped when no key can
  // carry it.
  void virtualKey(uint16_t code, bool down);
  // Each character (UTF-16) pressed and released in order, back to back.
  void type(const std::u16string& units);
  void endOfCommand();

 private:
  struct Place {
    KeyCode code = 0;
    bool shift = false;
  };

  // False when the server has no XKB; throws when it cannot be reached.
  bool connect();
  void answering();
  void processEvents();
  void noteEvent(XEvent& e);
  void refresh();
  void index();
  const Place* placeOf(char32_t c);
  void bindMissing(const std::vector<KeySym>& syms, const std::set<KeyCode>& keep);
  void applyChange(XkbDescPtr from, KeyCode first, KeyCode last);
  void restore();
  void catchUp();
  void fake(KeyCode code, bool down);
  void setShift(bool down);

  std::unique_ptr<Link> link_;
  Display* d_ = nullptr;  // link_'s
  bool triedConnect_ = false;
  int xkbEvent_ = 0;
  XkbDescPtr pristine_ = nullptr;  // the map as the user has it
  XkbDescPtr working_ = nullptr;   // the same with our bindings
  bool stale_ = true;
  unsigned indexedState_ = ~0u;    // group and locked modifiers the index was built for
  std::unordered_map<KeySym, Place> bySym_;      // level one only
  std::unordered_map<char32_t, Place> byChar_;   // level one or shifted
  KeyCode shiftKey_ = 0;
  std::vector<KeyCode> spares_;
  std::map<KeyCode, KeySym> boundTo_;
  std::map<KeyCode, uint64_t> lastUse_;
  std::set<KeyCode> usedSinceCatchUp_;
  Window unresponsive_ = None;  // a client whose ping went unanswered
  uint64_t pings_ = 0;
  uint64_t uses_ = 0;
  std::set<KeyCode> down_;
  bool shiftDown_ = false;
  std::map<uint16_t, KeyCode> virtualDown_;
};

}  // namespace vantor::x11
