#include "platform/atspi/bus.h"

#include <gio/gio.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>


namespace vantor::atspi {
namespace {

constexpr int kCallTimeoutMs = 1000;
// Connecting includes authentication, which a wedged bus never answers.
constexpr int kConnectTimeoutMs = 5000;

// A cancellable that cancels itself when the deadline passes first: GLib's
// synchronous connects take no timeout of their own.
class CancelAfter {
 public:
  explicit CancelAfter(int ms) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, ms] {
      std::unique_lock<std::mutex> lock(lock_);
      if (!done_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  ~CancelAfter() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      finished_ = true;
    }
    done_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex lock_;  // guards finished_
  std::condition_variable done_;
  bool finished_ = false;
  std::thread timer_;
};

// A connection of this object's own, not the process-wide shared one, so
// that no two owners share a bus connection.
GDBusConnection* connectTo(const char* address) {
  CancelAfter deadline(kConnectTimeoutMs);
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.get(), &err);
  if (err) g_error_free(err);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// The session bus is the desktop session itself: once it is gone there is
// nothing left to serve.
std::atomic<ConnectionLostFn> lostHandler{nullptr};

[[noreturn]] void sessionGone() {
  if (ConnectionLostFn handler = lostHandler.load()) handler("the connection to the session bus was lost");
  _exit(1);
}

void onSessionClosed(GDBusConnection*, gboolean, GError*, gpointer) { sessionGone(); }

// GDBus reports a closed connection only through a main context, and the
// agent iterates none; so one thread watches the session connections'
// sockets for the bus hanging up, and ends the agent at once rather than
// at its next use of the bus. It never touches the connections themselves.
class SessionWatch {
 public:
  // Never destroyed, as its thread lives as long as the process: session
  // connections may be released by static destructors that run after this
  // object's would have.
  static SessionWatch& instance() {
    static SessionWatch* watch = new SessionWatch;
    return *watch;
  }

  void add(GDBusConnection* c) {
    GIOStream* stream = g_dbus_connection_get_stream(c);
    if (!G_IS_SOCKET_CONNECTION(stream)) return;
    // A descriptor of our own: GDBus closes its one when the connection
    // ends, and the number could then name something else.
    const int fd = ::fcntl(g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream))),
                           F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread to be had: the loss is then seen at the next use.
        ::close(fd);
        return;
      }
    }
    fds_[c] = fd;
    wake();
  }

  void remove(GDBusConnection* c) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = fds_.find(c);
    if (it == fds_.end()) return;
    // Closed by the thread once it has left poll, which may still hold it.
    retired_.push_back(it->second);
    fds_.erase(it);
    wake();
  }

  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

 private:
  SessionWatch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake() {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        for (int fd : retired_) ::close(fd);
        retired_.clear();
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const auto& [c, fd] : fds_) fds.push_back(pollfd{fd, POLLRDHUP, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        if (::read(wake_, &count, sizeof count) < 0) {
        }
      }
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR)) sessionGone();
    }
  }

  std::mutex lock_;  // guards everything below but wake_
  std::map<GDBusConnection*, int> fds_;
  std::vector<int> retired_;
  bool started_ = false;
  const int wake_;
};

}  // namespace

void setSessionLost(ConnectionLostFn handler) { lostHandler = handler; }

A11yBus::~A11yBus() {
  if (a11y_) g_object_unref(a11y_);
  if (session_) {
    SessionWatch::instance().remove(session_);
    g_object_unref(session_);
  }
}

GVariant* A11yBus::call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                        const char* method, GVariant* args, const GVariantType* replyType, bool autoStart) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, dest, path, iface, method, args, replyType,
      autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &err);
  if (err) g_error_free(err);
  return reply;
}

GDBusConnection* A11yBus::session() {
  if (session_ && !g_dbus_connection_is_closed(session_)) return session_;
  // Seen at the next use when no main loop delivers the closed signal.
  if (session_) sessionGone();
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  session_ = connectTo(address);
  g_free(address);
  if (session_) {
    g_signal_connect(session_, "closed", G_CALLBACK(onSessionClosed), nullptr);
    SessionWatch::instance().add(session_);
  }
  return session_;
}

GDBusConnection* A11yBus::a11y() {
  // The bus keeps its address while it runs: ask again only once the
  // connection to it has closed.
  if (a11y_ && !g_dbus_connection_is_closed(a11y_)) return a11y_;
  if (a11y_) {
    g_object_unref(a11y_);
    a11y_ = nullptr;
  }
  GDBusConnection* s = session();
  if (!s) return nullptr;
  GVariant* reply =
      call(s, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), false);
  if (!reply) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  const std::string addr = address ? address : "";
  g_variant_unref(reply);
  if (addr.empty()) return nullptr;
  a11y_ = connectTo(addr.c_str());
  if (!a11y_) return nullptr;
  ++generation_;
  return a11y_;
}

}  // namespace vantor::atspi
