// What an application itself costs a snapshot: the calls a snapshot needs
// for every element of one window, asked of the application's own
// connection by a client that does nothing else, many in flight at once.
// The time it takes is the application's floor: no client that reads the
// same members can do better. Calls are written many at a time, with
// serials of the client's own, and replies read by libdbus.
//
//   ax_floor ADDRESS WINDOW_NAME ROUNDS
//
// ADDRESS is the application's own D-Bus address (GetApplicationBusAddress).
// The elements are those of its cache below the frame named WINDOW_NAME,
// menus and what is in them aside (a walk enters none). Each element gets
// what a snapshot asks of it: its extents (Component) and actions
// (Action); if it is showing, its identifier and its value (Value) or text
// (Text). Elements the cache leaves out (those of a list that manages its
// own) are not asked at all, so the floor is lower than any snapshot's.
// Prints one line per round: elements, calls, milliseconds.

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "ax_floor: %s\n", what);
  std::exit(1);
}

struct Element {
  std::string path, parent, name;
  uint32_t role = 0;
  std::set<std::string> ifaces;
  bool showing = false;
};

// The cache's items: a((so)(so)(so)iiassusau).
std::vector<Element> readCache(DBusConnection* c) {
  DBusMessage* m = dbus_message_new_method_call(nullptr, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems");
  DBusMessage* r = dbus_connection_send_with_reply_and_block(c, m, 10000, nullptr);
  dbus_message_unref(m);
  if (!r || dbus_message_get_type(r) != DBUS_MESSAGE_TYPE_METHOD_RETURN) die("no cache");
  std::vector<Element> out;
  DBusMessageIter top, items;
  dbus_message_iter_init(r, &top);
  dbus_message_iter_recurse(&top, &items);
  for (; dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&items)) {
    Element e;
    DBusMessageIter f, ref;
    dbus_message_iter_recurse(&items, &f);
    auto pathOf = [&](std::string& to) {
      const char* s = nullptr;
      dbus_message_iter_recurse(&f, &ref);
      dbus_message_iter_next(&ref);
      dbus_message_iter_get_basic(&ref, &s);
      to = s;
      dbus_message_iter_next(&f);
    };
    std::string app;
    pathOf(e.path);
    pathOf(app);
    pathOf(e.parent);
    dbus_message_iter_next(&f);  // index
    dbus_message_iter_next(&f);  // child count
    DBusMessageIter names;
    dbus_message_iter_recurse(&f, &names);
    for (; dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING; dbus_message_iter_next(&names)) {
      const char* s = nullptr;
      dbus_message_iter_get_basic(&names, &s);
      e.ifaces.insert(s);
    }
    dbus_message_iter_next(&f);
    const char* name = nullptr;
    dbus_message_iter_get_basic(&f, &name);
    e.name = name;
    dbus_message_iter_next(&f);
    dbus_message_iter_get_basic(&f, &e.role);
    dbus_message_iter_next(&f);  // description
    dbus_message_iter_next(&f);
    DBusMessageIter states;
    dbus_message_iter_recurse(&f, &states);
    if (dbus_message_iter_get_arg_type(&states) == DBUS_TYPE_UINT32) {
      dbus_uint32_t low = 0;
      dbus_message_iter_get_basic(&states, &low);
      e.showing = (low >> ATSPI_STATE_SHOWING) & 1u;
    }
    out.push_back(std::move(e));
  }
  dbus_message_unref(r);
  return out;
}

// What a snapshot asks of an element.
enum class Ask { Extents, Actions, Identifier, Value, Text };

DBusMessage* call(const std::string& path, Ask ask) {
  auto make = [&](const char* iface, const char* method) {
    return dbus_message_new_method_call(nullptr, path.c_str(), iface, method);
  };
  auto property = [&](const char* on, const char* name) {
    DBusMessage* m = make("org.freedesktop.DBus.Properties", "Get");
    dbus_message_append_args(m, DBUS_TYPE_STRING, &on, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return m;
  };
  switch (ask) {
    case Ask::Extents: {
      DBusMessage* m = make("org.a11y.atspi.Component", "GetExtents");
      dbus_uint32_t screen = 0;
      dbus_message_append_args(m, DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
      return m;
    }
    case Ask::Actions: return make("org.a11y.atspi.Action", "GetActions");
    case Ask::Identifier: return property("org.a11y.atspi.Accessible", "AccessibleId");
    case Ask::Value: return property("org.a11y.atspi.Value", "CurrentValue");
    case Ask::Text: {
      DBusMessage* m = make("org.a11y.atspi.Text", "GetText");
      dbus_int32_t from = 0, to = -1;
      dbus_message_append_args(m, DBUS_TYPE_INT32, &from, DBUS_TYPE_INT32, &to, DBUS_TYPE_INVALID);
      return m;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: ax_floor ADDRESS WINDOW_NAME ROUNDS");
  DBusConnection* c = dbus_connection_open_private(argv[1], nullptr);
  if (!c) die("cannot connect");
  const std::vector<Element> all = readCache(c);
  // The window's elements: those whose chain of parents reaches it.
  std::map<std::string, const Element*> byPath;
  for (const Element& e : all) byPath[e.path] = &e;
  std::vector<const Element*> elements;
  for (const Element& e : all) {
    const Element* at = &e;
    for (int depth = 0; at && depth < 100 && at->role != ATSPI_ROLE_MENU; ++depth) {
      if (at->role == ATSPI_ROLE_FRAME && at->name == argv[2]) {
        elements.push_back(&e);
        break;
      }
      const auto up = byPath.find(at->parent);
      at = up == byPath.end() ? nullptr : up->second;
    }
  }
  if (elements.empty()) die("no such window");
  std::vector<std::pair<std::string, Ask>> calls;
  for (const Element* e : elements) {
    auto has = [&](const char* i) { return e->ifaces.count(std::string("org.a11y.atspi.") + i) > 0; };
    if (has("Component")) calls.emplace_back(e->path, Ask::Extents);
    if (has("Action")) calls.emplace_back(e->path, Ask::Actions);
    if (!e->showing) continue;
    calls.emplace_back(e->path, Ask::Identifier);
    if (has("Value"))
      calls.emplace_back(e->path, Ask::Value);
    else if (has("Text"))
      calls.emplace_back(e->path, Ask::Text);
  }
  const int rounds = std::atoi(argv[3]);
  constexpr size_t kInFlight = 128;
  int fd = -1;
  dbus_connection_get_socket(c, &fd);
  // Serials of its own, far from libdbus's (which wrote the cache call).
  dbus_uint32_t serial = 0x80000000u;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    size_t next = 0, answered = 0;
    std::set<dbus_uint32_t> waiting;
    while (answered < calls.size()) {
      // Written many at a time, as the application reads them.
      std::string out;
      while (next < calls.size() && waiting.size() < kInFlight) {
        DBusMessage* m = call(calls[next].first, calls[next].second);
        dbus_message_set_serial(m, serial);
        char* bytes = nullptr;
        int size = 0;
        if (!dbus_message_marshal(m, &bytes, &size)) die("cannot marshal");
        out.append(bytes, static_cast<size_t>(size));
        dbus_free(bytes);
        dbus_message_unref(m);
        waiting.insert(serial++);
        ++next;
      }
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n > 0) {
          sent += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) die("cannot write");
        pollfd w{fd, POLLOUT, 0};
        poll(&w, 1, 1000);
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) die("the application stopped answering");
      dbus_connection_read_write(c, 0);
      while (DBusMessage* m = dbus_connection_pop_message(c)) {
        if (waiting.erase(dbus_message_get_reply_serial(m))) ++answered;
        dbus_message_unref(m);
      }
      if (!dbus_connection_get_is_connected(c)) die("the application went away");
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu %zu %.3f\n", elements.size(), calls.size(), ms);
    std::fflush(stdout);
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return 0;
}
