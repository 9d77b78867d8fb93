#include "platform/x11/connection.h"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/Xrandr.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <xcb/res.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <utility>

#include "core/errors.h"

namespace vantor::x11 {

namespace {

std::atomic<ConnectionLostFn> lostHandler{nullptr};

[[noreturn]] void lostServer() {
  if (ConnectionLostFn handler = lostHandler.load()) handler("the connection to the X server was lost");
  _exit(1);
}

}  // namespace

void setConnectionLost(ConnectionLostFn handler) { lostHandler = handler; }

static std::mutex trapsLock;           // guards traps
static std::vector<ErrorTrap*> traps;  // innermost last

// Xlib's error handler is process-wide; it only routes. An error goes to the
// innermost trap of the link that made the request, when that trap was set
// before the request; anything else is a real fault, reported and survived.
int routeError(Display* d, XErrorEvent* e) {
  {
    std::lock_guard<std::mutex> guard(trapsLock);
    for (auto it = traps.rbegin(); it != traps.rend(); ++it) {
      ErrorTrap* t = *it;
      if (t->link_.display() == d && e->serial >= t->first_) {
        ++t->errors_;
        return 0;
      }
    }
  }
  char text[128] = "";
  XGetErrorText(d, e->error_code, text, sizeof text);
  // One write, so the line is not split among other threads' diagnostics.
  char line[sizeof text + 96];
  const int n = snprintf(line, sizeof line, "vantor-agent: X error: %s (request %u.%u, resource 0x%lx)\n", text,
                         e->request_code, e->minor_code, e->resourceid);
  if (n > 0 && write(STDERR_FILENO, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1)) < 0) {
  }
  return 0;
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void noAnswer() {
  throw HelperError(code::kFailed, "the X server did not answer within " + std::to_string(kServerDeadlineMs / 1000) +
                                       " seconds");
}

// What a link's opening hands back across threads.
struct Opening {
  std::mutex lock;  // guards the members below
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the opener gave up waiting: close what arrives late
  Display* display = nullptr;
  bool randr = false, xtest = false, xres = false;
  int randrEventBase = 0;
  std::string refusal;  // why the server refused the connection, when it said
};

// Closes a descriptor however the probe ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Why the X server on a local display refuses connections, in its own
// words ("Maximum number of clients reached"), asked over a connection of
// our own: Xlib and XCB only print the reason. Empty when the server
// accepts, cannot be reached, or does not say. The setup request carries
// no credentials; a server that is full says so before it looks at them.
std::string refusalReason(const char* name) {
  char* host = nullptr;
  int number = 0;
  if (!xcb_parse_display(name, &host, &number, nullptr)) return {};
  const bool local = host == nullptr || *host == '\0' || strcmp(host, "unix") == 0;
  free(host);
  if (!local) return {};
  Fd sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return {};
  // The server answers at once or not at all.
  const timeval limit{1, 0};
  setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The abstract name first, as XCB tries it, then the file.
  bool connected = false;
  for (const bool abstract : {true, false}) {
    const size_t offset = abstract ? 1 : 0;
    memset(addr.sun_path, 0, sizeof addr.sun_path);
    memcpy(addr.sun_path + offset, path.data(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      connected = true;
      break;
    }
  }
  if (!connected) return {};
  // Little-endian, protocol 11.0, no authorisation.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (write(sock.fd, setup, sizeof setup) != static_cast<ssize_t>(sizeof setup)) return {};
  // status (0 failed), reason length, protocol version, then the reason.
  unsigned char head[8 + 255];
  size_t got = 0;
  while (got < 8 || (head[0] == 0 && got < 8u + head[1])) {
    const ssize_t n = read(sock.fd, head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < 8 || head[0] != 0) return {};
  std::string reason(reinterpret_cast<const char*>(head + 8), std::min<size_t>(head[1], got - 8));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ' || reason.back() == '\0')) reason.pop_back();
  return reason;
}

// Xlib ends the process if this returns; the core answers what is pending
// and exits first.
int connectionGone(Display*) { lostServer(); }

// Opens the display and learns its extensions on a thread of its own, since
// neither Xlib nor XCB can bound the handshake or the extension queries.
void openInto(const std::shared_ptr<Opening>& o) {
  Display* d = XOpenDisplay(nullptr);
  bool randr = false, xtest = false, xres = false;
  int randrEvents = 0;
  if (d) {
    xcb_connection_t* c = XGetXCBConnection(d);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_test_id);
    xcb_prefetch_extension_data(c, &xcb_res_id);
    int error = 0;
    if (XRRQueryExtension(d, &randrEvents, &error)) {
      auto version = XcbReply<xcb_randr_query_version_reply_t>(
          xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
      randr = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    const xcb_query_extension_reply_t* t = xcb_get_extension_data(c, &xcb_test_id);
    xtest = t && t->present;
    const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, &xcb_res_id);
    xres = r && r->present;
    const xcb_window_t root = DefaultRootWindow(d);
    // Monitor changes arrive as events, so the layout is read again only
    // when it changed. `xrandr --setmonitor` sends no RandR event of its own
    // but always resizes the root (to the same size), hence StructureNotify.
    if (randr)
      XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XSelectInput(d, root, StructureNotifyMask);
    XSync(d, False);
  }
  std::string refusal;
  if (!d)
    if (const char* name = getenv("DISPLAY"); name && *name) refusal = refusalReason(name);
  std::lock_guard<std::mutex> guard(o->lock);
  if (o->abandoned) {
    if (d) XCloseDisplay(d);
    return;
  }
  o->display = d;
  o->randr = randr;
  o->xtest = xtest;
  o->xres = xres;
  o->randrEventBase = randrEvents;
  o->refusal = std::move(refusal);
  o->finished = true;
  o->done.notify_all();
}

}  // namespace

std::unique_ptr<Link> Link::open(std::string* error) {
  static const bool threads = XInitThreads() != 0;
  static const bool handler = (XSetErrorHandler(routeError), XSetIOErrorHandler(connectionGone), true);
  (void)handler;
  if (!threads) {
    if (error) *error = "X11 threads could not be initialised";
    return nullptr;
  }
  auto o = std::make_shared<Opening>();
  std::thread(openInto, o).detach();
  std::unique_lock<std::mutex> lock(o->lock);
  if (!o->done.wait_for(lock, std::chrono::milliseconds(kServerDeadlineMs), [&] { return o->finished; })) {
    o->abandoned = true;
    if (error) *error = "the X display did not answer within " + std::to_string(kServerDeadlineMs / 1000) + " seconds";
    return nullptr;
  }
  if (!o->display) {
    if (error)
      *error = o->refusal.empty() ? "cannot open the X display (is DISPLAY set?)"
                                  : "the X server refused the connection: " + o->refusal;
    return nullptr;
  }
  std::unique_ptr<Link> link(new Link(o->display));
  link->randr_ = o->randr;
  link->xtest_ = o->xtest;
  link->xres_ = o->xres;
  link->randrEventBase_ = o->randrEventBase;
  return link;
}

Link::Link(Display* d) : display_(d), xcb_(XGetXCBConnection(d)), root_(DefaultRootWindow(d)) {}

Link::~Link() {
  // Closing waits for the server without a limit; one that does not answer
  // in time keeps the connection instead.
  try {
    sync();
  } catch (const HelperError&) {
    return;
  }
  XCloseDisplay(display_);
}

void Link::lost() { lostServer(); }

void* Link::wait(unsigned int sequence, xcb_generic_error_t** error) {
  if (error) *error = nullptr;
  XFlush(display_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kServerDeadlineMs);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* err = nullptr;
    if (xcb_poll_for_reply(xcb_, sequence, &reply, &err)) {
      if (xcb_connection_has_error(xcb_)) lost();
      if (error)
        *error = err;
      else
        std::free(err);
      return reply;
    }
    if (xcb_connection_has_error(xcb_)) lost();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      xcb_discard_reply(xcb_, sequence);
      noAnswer();
    }
    pollfd p{xcb_get_file_descriptor(xcb_), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left) + 1) < 0 && errno != EINTR) lost();
  }
}

void Link::sync() {
  std::free(wait(xcb_get_input_focus(xcb_).sequence, nullptr));
  // Errors of Xlib's own requests wait in the event queue until Xlib reads
  // it; this hands them to the error handler without waiting.
  XEventsQueued(display_, QueuedAfterReading);
}

bool Link::succeeded(xcb_void_cookie_t cookie) {
  // The round trip makes the check below answer from what was read.
  std::free(wait(xcb_get_input_focus(xcb_).sequence, nullptr));
  xcb_generic_error_t* err = xcb_request_check(xcb_, cookie);
  std::free(err);
  return err == nullptr;
}

void Link::takeEvents() {
  while (XEventsQueued(display_, QueuedAfterReading) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    if (randr_ && (e.type == randrEventBase_ + RRScreenChangeNotify || e.type == randrEventBase_ + RRNotify)) {
      XRRUpdateConfiguration(&e);
      layoutChanged_ = true;
    } else if (e.type == ConfigureNotify && e.xconfigure.window == root_) {
      XRRUpdateConfiguration(&e);
      layoutChanged_ = true;
    } else if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    }
    for (auto& [key, watch] : watches_) watch->event(e);
  }
}

bool Link::takeLayoutChange() {
  takeEvents();
  return std::exchange(layoutChanged_, false);
}

EventWatch* Link::watch(const void* key) const {
  for (const auto& [k, w] : watches_)
    if (k == key) return w.get();
  return nullptr;
}

EventWatch& Link::addWatch(const void* key, std::unique_ptr<EventWatch> watch) {
  watches_.emplace_back(key, std::move(watch));
  return *watches_.back().second;
}

namespace {

// The pixel width of the mode driving a monitor, when one CRTC shows
// exactly the monitor's area. A CRTC scaled by a transform (xrandr
// --scale) covers more or fewer root pixels than its mode has, which is
// the one way an X server reports a scale other than 1; a virtual monitor
// (xrandr --setmonitor) that is only part of an output has no mode of its
// own and keeps its root width.
std::optional<double> modeWidth(const xcb_randr_get_crtc_info_reply_t* crtc,
                                const xcb_randr_get_screen_resources_current_reply_t* res, const Rect& bounds) {
  if (!crtc || !res || crtc->x != bounds.origin.x || crtc->y != bounds.origin.y ||
      crtc->width != bounds.size.width || crtc->height != bounds.size.height)
    return std::nullopt;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
  const int count = xcb_randr_get_screen_resources_current_modes_length(res);
  for (int i = 0; i < count; ++i) {
    if (modes[i].id != crtc->mode) continue;
    const bool quarterTurn = crtc->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270);
    return quarterTurn ? modes[i].height : modes[i].width;
  }
  return std::nullopt;
}

// Three pipelined rounds however many monitors there are: the monitors and
// the screen resources; the monitors' names and first outputs; their CRTCs.
Layout readLayout(Link& l) {
  xcb_connection_t* c = l.xcb();
  Layout out;
  if (l.hasRandr()) {
    const auto monitorsCookie = xcb_randr_get_monitors(c, l.root(), 1);
    const auto resourcesCookie = xcb_randr_get_screen_resources_current(c, l.root());
    auto monitors = l.reply<xcb_randr_get_monitors_reply_t>(monitorsCookie);
    auto resources = l.reply<xcb_randr_get_screen_resources_current_reply_t>(resourcesCookie);
    struct Pending {
      Monitor m;
      xcb_get_atom_name_cookie_t name;
      bool hasOutput;
      xcb_randr_get_output_info_cookie_t output;
    };
    std::vector<Pending> pending;
    if (monitors) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* info = it.data;
        Pending p;
        p.m.id = info->name;
        p.m.rootBounds = Rect::make(info->x, info->y, info->width, info->height);
        p.m.primary = info->primary;
        p.m.modePixelWidth = info->width;
        p.name = xcb_get_atom_name(c, info->name);
        p.hasOutput = info->nOutput > 0 && resources;
        if (p.hasOutput)
          p.output = xcb_randr_get_output_info(c, xcb_randr_monitor_info_outputs(info)[0], resources->config_timestamp);
        pending.push_back(std::move(p));
      }
    }
    std::vector<xcb_randr_get_crtc_info_cookie_t> crtcs(pending.size());
    std::vector<bool> asked(pending.size(), false);
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& p = pending[i];
      if (auto name = l.reply<xcb_get_atom_name_reply_t>(p.name))
        p.m.name.assign(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
      if (!p.hasOutput) continue;
      auto output = l.reply<xcb_randr_get_output_info_reply_t>(p.output);
      if (output && output->crtc) {
        crtcs[i] = xcb_randr_get_crtc_info(c, output->crtc, resources->config_timestamp);
        asked[i] = true;
      }
    }
    for (size_t i = 0; i < pending.size(); ++i) {
      if (asked[i]) {
        auto crtc = l.reply<xcb_randr_get_crtc_info_reply_t>(crtcs[i]);
        if (auto w = modeWidth(crtc.get(), resources.get(), pending[i].m.rootBounds)) pending[i].m.modePixelWidth = *w;
      }
      out.monitors.push_back(std::move(pending[i].m));
    }
  }
  if (out.monitors.empty()) {
    // The whole root window, its size as the server last announced it.
    Display* d = l.display();
    Screen* s = DefaultScreenOfDisplay(d);
    Monitor m;
    m.id = kRootDisplayId;
    m.name = DisplayString(d);
    m.rootBounds = Rect::make(0, 0, WidthOfScreen(s), HeightOfScreen(s));
    m.primary = true;
    m.modePixelWidth = WidthOfScreen(s);
    out.monitors.push_back(std::move(m));
  }
  const Monitor* pick = &out.monitors.front();
  for (const Monitor& m : out.monitors)
    if (m.primary) pick = &m;
  out.origin = pick->rootBounds.origin;
  return out;
}

}  // namespace

// The links of one connection, by thread.
class LinkTable {
 public:
  std::shared_ptr<Link> find(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = links_.find(thread);
    return it == links_.end() ? nullptr : it->second;
  }
  void add(std::thread::id thread, std::shared_ptr<Link> link) {
    std::lock_guard<std::mutex> guard(lock_);
    links_[thread] = std::move(link);
  }
  // The thread's link, taken out; it closes when the caller drops it.
  std::shared_ptr<Link> take(std::thread::id thread) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = links_.find(thread);
    if (it == links_.end()) return nullptr;
    std::shared_ptr<Link> link = std::move(it->second);
    links_.erase(it);
    return link;
  }

 private:
  std::mutex lock_;  // guards links_
  std::map<std::thread::id, std::shared_ptr<Link>> links_;
};

namespace {

// A thread's links close when it ends: a capture thread replaced after an
// overrun would otherwise hold its connection for the life of the process.
struct Departure {
  std::vector<std::weak_ptr<LinkTable>> tables;
  ~Departure() {
    for (const auto& t : tables)
      if (const std::shared_ptr<LinkTable> table = t.lock()) table->take(std::this_thread::get_id());
  }
};
thread_local Departure departure;

}  // namespace

Connection::Connection() : links_(std::make_shared<LinkTable>()) {}
Connection::~Connection() = default;

bool Connection::check(std::string* error) {
  try {
    here();
    return true;
  } catch (const HelperError& e) {
    if (error) *error = e.message;
    return false;
  }
}

std::shared_ptr<Link> Connection::share() {
  const auto me = std::this_thread::get_id();
  if (std::shared_ptr<Link> link = links_->find(me)) return link;
  std::string error;
  std::shared_ptr<Link> link = Link::open(&error);
  if (!link) throw HelperError(code::kFailed, error);
  departure.tables.push_back(links_);
  links_->add(me, link);
  return link;
}

std::shared_ptr<const Layout> Connection::layout() {
  Link& l = here();
  const bool changed = l.takeLayoutChange();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (layout_ && !changed) return layout_;
  }
  // Read without the lock: another thread may read the same change at once,
  // and the later answer wins, which is as current.
  auto fresh = std::make_shared<const Layout>(readLayout(l));
  std::lock_guard<std::mutex> guard(lock_);
  layout_ = fresh;
  return fresh;
}

ErrorTrap::ErrorTrap(Link& link) : link_(link), first_(NextRequest(link.display())), synced_(first_) {
  std::lock_guard<std::mutex> guard(trapsLock);
  traps.push_back(this);
}

ErrorTrap::~ErrorTrap() {
  // Errors of the requests it covers must arrive while it still listens.
  if (NextRequest(link_.display()) != synced_) {
    try {
      link_.sync();
    } catch (const HelperError&) {
    }
  }
  std::lock_guard<std::mutex> guard(trapsLock);
  traps.erase(std::find(traps.begin(), traps.end(), this));
}

bool ErrorTrap::failed() {
  link_.sync();
  synced_ = NextRequest(link_.display());
  std::lock_guard<std::mutex> guard(trapsLock);
  return errors_ != 0;
}

}  // namespace vantor::x11
