#include "platform/atspi/bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/accessibility.h"

namespace vantor::atspi {
namespace {

constexpr int kCallTimeoutMs = 1000;
// Connecting includes authentication, which a wedged bus never answers.
constexpr int kConnectTimeoutMs = 5000;

// The session bus is the desktop session itself: once it is gone there is
// nothing left to serve.
std::atomic<ConnectionLostFn> lostHandler{nullptr};

[[noreturn]] void sessionGone() {
  if (ConnectionLostFn handler = lostHandler.load()) handler("the connection to the session bus was lost");
  _exit(1);
}

// libdbus notices a closed connection only when it reads it, and the
// session connection is read only when it is used; so one thread watches
// the session connections' sockets for the bus hanging up, and ends the
// agent at once rather than at its next use of the bus. It never touches
// the connections themselves.
class SessionWatch {
 public:
  // Never destroyed, as its thread lives as long as the process: session
  // connections may be released by static destructors that run after this
  // object's would have.
  static SessionWatch& instance() {
    static SessionWatch* watch = new SessionWatch;
    return *watch;
  }

  void add(DBusConnection* c) {
    int socket = -1;
    if (!dbus_connection_get_socket(c, &socket)) return;
    // A descriptor of our own: libdbus closes its one when the connection
    // ends, and the number could then name something else.
    const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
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

  void remove(DBusConnection* c) {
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
  std::map<DBusConnection*, int> fds_;
  std::vector<int> retired_;
  bool started_ = false;
  const int wake_;
};

}  // namespace

void setSessionLost(ConnectionLostFn handler) { lostHandler = handler; }

bool authenticate(DBusConnection* c, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!dbus_connection_get_is_authenticated(c)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !dbus_connection_get_is_connected(c) || !dbus_connection_read_write(c, static_cast<int>(left)))
      return false;
  }
  return true;
}

DBusConnection* connectToBus(const char* address, int timeoutMs) {
  // The agent ignores SIGPIPE itself; libdbus must not change that.
  dbus_connection_set_change_sigpipe(FALSE);
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address, &err);
  dbus_error_free(&err);
  if (!c) return nullptr;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  if (!authenticate(c, timeoutMs)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  // Registered by hand: dbus_bus_register waits without a deadline.
  const Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
  const Message reply(hello ? dbus_connection_send_with_reply_and_block(c, hello.get(), timeoutMs, &err) : nullptr);
  dbus_error_free(&err);
  const char* name = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
      !dbus_bus_set_unique_name(c, name)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  return c;
}

namespace {

void release(DBusConnection*& c) {
  if (!c) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
  c = nullptr;
}

// Where the session bus is: as libdbus and GLib find it, but never by
// starting one (X11 autolaunch).
std::string sessionAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  const std::string path = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  // Escaped as D-Bus addresses are.
  char* escaped = dbus_address_escape_value(path.c_str());
  const std::string out = escaped ? std::string("unix:path=") + escaped : "";
  dbus_free(escaped);
  return out;
}

}  // namespace

A11yBus::~A11yBus() {
  release(a11y_);
  if (session_) SessionWatch::instance().remove(session_);
  release(session_);
}

Reply A11yBus::call(DBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                    const Args& args, const char* replyType, bool autoStart) {
  const Message m = newMethodCall(dest, path, iface, method, args);
  if (!m) return Reply(axerr::kFailure);
  dbus_message_set_auto_start(m.get(), autoStart);
  DBusError err;
  dbus_error_init(&err);
  const Message reply(dbus_connection_send_with_reply_and_block(bus, m.get(), kCallTimeoutMs, &err));
  dbus_error_free(&err);
  if (!reply || !replyHasType(reply.get(), replyType)) return Reply(axerr::kFailure);
  return Reply(reply.get());
}

DBusConnection* A11yBus::session() {
  if (session_ && dbus_connection_get_is_connected(session_)) return session_;
  // Seen at the next use when the watch has not seen it first.
  if (session_) sessionGone();
  const std::string address = sessionAddress();
  if (address.empty()) return nullptr;
  session_ = connectToBus(address.c_str(), kConnectTimeoutMs);
  if (session_) SessionWatch::instance().add(session_);
  return session_;
}

DBusConnection* A11yBus::a11y() {
  // The bus keeps its address while it runs: ask again only once the
  // connection to it has closed.
  if (a11y_ && dbus_connection_get_is_connected(a11y_)) return a11y_;
  release(a11y_);
  DBusConnection* s = session();
  if (!s) return nullptr;
  const std::string address =
      replyText(call(s, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", {}, "(s)", false)).value_or("");
  if (address.empty()) return nullptr;
  a11y_ = connectToBus(address.c_str(), kConnectTimeoutMs);
  if (!a11y_) return nullptr;
  ++generation_;
  return a11y_;
}

}  // namespace vantor::atspi
