#include "platform/atspi/dbus.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/accessibility.h"
#include "platform/atspi/element.h"

namespace vantor::atspi {

namespace {

constexpr size_t kBatchedWakeAbove = 32;
constexpr size_t kSendAbove = 32;
constexpr auto kBatchedWake = std::chrono::microseconds(200);

// How an application's answer to a call maps to an accessibility error.
int remoteCode(const std::string& name) {
  if (name == DBUS_ERROR_UNKNOWN_METHOD || name == DBUS_ERROR_UNKNOWN_INTERFACE || name == DBUS_ERROR_UNKNOWN_PROPERTY ||
      name == DBUS_ERROR_NOT_SUPPORTED)
    return axerr::kAttributeUnsupported;
  return axerr::kInvalidElement;  // unknown object, application gone, ...
}

// The process at the other end of a link's socket, from the kernel; -1
// when unknown.
pid_t socketPeer(DBusConnection* c) {
  int fd = -1;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (!dbus_connection_get_socket(c, &fd) || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
  return peer.pid;
}

// A call and its reply within timeoutMs: the reply, or null with the
// error's name (an error reply's own, or libdbus's for no reply).
Message exchange(DBusConnection* c, DBusMessage* m, int timeoutMs, std::string* errorName) {
  DBusError err;
  dbus_error_init(&err);
  Message answer(dbus_connection_send_with_reply_and_block(c, m, timeoutMs, &err));
  if (errorName) *errorName = err.name ? err.name : "";
  dbus_error_free(&err);
  return answer;
}

}  // namespace

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Link::~Link() {
  templates_.clear();
  if (owned_) dbus_connection_close(c_);
  dbus_connection_unref(c_);
}

Message Link::methodCall(const std::string& dest, const std::string& path, const char* iface, const char* method,
                         const Args& args) {
  // A walk makes the same few calls on every element: the message made
  // first is copied and given its path.
  if (!args.shareable()) return newMethodCall(dest, path, iface, method, args);
  for (const Template& t : templates_) {
    if (t.iface != iface || t.method != method || !(t.args == args)) continue;
    if (!dbus_validate_path(path.c_str(), nullptr) || (!dest.empty() && !dbus_validate_bus_name(dest.c_str(), nullptr)))
      return nullptr;
    Message m(dbus_message_copy(t.message.get()));
    if (!m || !dbus_message_set_path(m.get(), path.c_str()) ||
        (!dest.empty() && !dbus_message_set_destination(m.get(), dest.c_str())))
      return nullptr;
    return m;
  }
  Message m = newMethodCall(dest, path, iface, method, args);
  if (!m || templates_.size() >= kTemplates) return m;
  // Copies take the destination of their own call.
  if (Message copy{dbus_message_copy(m.get())}; copy && dbus_message_set_destination(copy.get(), nullptr))
    templates_.push_back({iface, method, args, std::move(copy)});
  return m;
}

Link* Bus::connection() {
  DBusConnection* c = bus_.a11y();
  if (!c) {
    busLink_.reset();
    return nullptr;
  }
  if (!busLink_ || busGeneration_ != bus_.generation()) {
    // Owned by bus_; the link holds a reference of its own.
    busLink_ = std::make_unique<Link>(dbus_connection_ref(c), false);
    busGeneration_ = bus_.generation();
  }
  return busLink_.get();
}

void Bus::forgetOldBus() {
  if (generation() == pidsGeneration_) return;
  pids_.clear();
  peers_.clear();
  pidsGeneration_ = generation();
}

void Bus::addPeer(const std::string& dest, DBusConnection* c) {
  forgetOldBus();
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  peers_[dest] = std::make_unique<Link>(c, true);
}

Link* Bus::peer(const std::string& dest, int timeoutMs) {
  forgetOldBus();
  if (const auto it = peers_.find(dest); it != peers_.end()) {
    if (!it->second || it->second->connected()) return it->second.get();
    peers_.erase(it);  // the application has gone: the bus answers for it
    return nullptr;
  }
  if (!connection()) return nullptr;
  if (dest.empty() || dest[0] != ':' || stalled(dest)) return nullptr;
  const Reply r = call(dest, kRootPath, "org.a11y.atspi.Application", "GetApplicationBusAddress", {}, "(s)", timeoutMs);
  if (!r.ok()) {
    if (r.code() != axerr::kCannotComplete) peers_[dest] = nullptr;  // a stopped one is asked again later
    return nullptr;
  }
  const std::string address = replyText(r).value_or("");
  const pid_t owner = pidOf(dest);
  std::unique_ptr<Link> link;
  // Only a plain socket: other transports (unixexec: runs a program) are
  // not the application's to choose for us.
  if (owner > 0 && address.rfind("unix:", 0) == 0 && address.find(';') == std::string::npos) {
    // The agent ignores SIGPIPE itself; libdbus must not change that.
    dbus_connection_set_change_sigpipe(FALSE);
    DBusError err;
    dbus_error_init(&err);
    if (DBusConnection* c = dbus_connection_open_private(address.c_str(), &err)) {
      dbus_connection_set_exit_on_disconnect(c, FALSE);
      link = std::make_unique<Link>(c, true);
      if (!authenticate(c, timeoutMs)) link.reset();
    }
    dbus_error_free(&err);
  }
  if (link) {
    // The socket must belong to the process that owns the bus name, and
    // answer as the application's root.
    const Message m = link->methodCall("", kRootPath, "org.a11y.atspi.Accessible", "GetRole", {});
    const Message answer = m ? exchange(link->get(), m.get(), timeoutMs, nullptr) : nullptr;
    if (!answer || socketPeer(link->get()) != owner) link.reset();
  }
  auto& slot = peers_[dest];
  slot = std::move(link);
  return slot.get();
}

Bus::Route Bus::route(const std::string& dest) {
  forgetOldBus();
  if (const auto it = peers_.find(dest); it != peers_.end() && it->second && it->second->connected())
    return {it->second.get(), false};
  return {connection(), true};
}

int Bus::codeOfName(const std::string& dest, const std::string& name, bool noteStall) {
  if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT || name == DBUS_ERROR_TIMED_OUT) {
    if (noteStall) this->noteStall(dest);
    return axerr::kCannotComplete;
  }
  return remoteCode(name);
}

Reply Bus::replyOf(const std::string& dest, DBusMessage* reply, const char* replyType, bool noteStall) {
  if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = dbus_message_get_error_name(reply);
    return Reply(codeOfName(dest, name ? name : "", noteStall));
  }
  if (!replyHasType(reply, replyType)) return Reply(axerr::kFailure);
  return Reply(reply);
}

void Bus::noteStall(const std::string& dest) {
  const auto now = std::chrono::steady_clock::now();
  if (const auto it = busyUntil_.find(dest); it != busyUntil_.end()) {
    if (now < it->second) return;
    busyUntil_.erase(it);
  }
  stalledIn_[dest] = request_;
}

void Bus::busyFor(const std::string& dest, std::chrono::milliseconds howLong) {
  busyUntil_[dest] = std::chrono::steady_clock::now() + howLong;
}

bool Bus::stalled(const std::string& dest) {
  const auto it = stalledIn_.find(dest);
  if (it == stalledIn_.end()) return false;
  if (it->second == request_) return true;
  stalledIn_.erase(it);
  return false;
}

Reply Bus::call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                const Args& args, const char* replyType, int timeoutMs, bool noteStall) {
  const Route to = route(dest);
  if (!to.link || dest.empty() || stalled(dest))
    return Reply(dest.empty() || !to.link ? axerr::kInvalidElement : axerr::kCannotComplete);
  const Message m = to.link->methodCall(to.viaBus ? dest : "", path, iface, method, args);
  if (!m) return Reply(axerr::kFailure);
  if (to.viaBus) dbus_message_set_auto_start(m.get(), FALSE);
  std::string name;
  const Message answer = exchange(to.link->get(), m.get(), timeoutMs, &name);
  if (!answer) return Reply(to.link->connected() ? codeOfName(dest, name, noteStall) : axerr::kInvalidElement);
  return replyOf(dest, answer.get(), replyType, noteStall);
}

Message Bus::callPeer(const std::string& dest, const std::string& path, const char* iface, const char* method,
                      int timeoutMs, bool noteStall, int* code) {
  const Route to = route(dest);
  if (!to.link || to.viaBus || stalled(dest)) {
    *code = to.link && !to.viaBus ? axerr::kCannotComplete : axerr::kInvalidElement;
    return nullptr;
  }
  const Message m = to.link->methodCall("", path, iface, method, {});
  if (!m) {
    *code = axerr::kFailure;
    return nullptr;
  }
  std::string name;
  Message answer = exchange(to.link->get(), m.get(), timeoutMs, &name);
  if (!answer) *code = to.link->connected() ? codeOfName(dest, name, noteStall) : axerr::kInvalidElement;
  return answer;
}

pid_t Bus::pidOf(const std::string& name) {
  forgetOldBus();
  if (const auto it = pids_.find(name); it != pids_.end()) return it->second;
  const Reply r = call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID",
                       Args().s(name), "(u)", 1000);
  const auto pid = replyNumber(r);
  if (!pid) return 0;
  pids_[name] = static_cast<pid_t>(*pid);
  return static_cast<pid_t>(*pid);
}

Pipeline::Pipeline(Bus& bus, size_t maxInFlight) : bus_(bus), maxInFlight_(maxInFlight) {}

Pipeline::~Pipeline() {
  // Calls added from the replies still to come fail at once.
  closing_ = true;
  queue_.clear();
  cancelCalls(false);
  for (DBusConnection* c : links_) dbus_connection_unref(c);
}

void Pipeline::add(Call call) {
  if (closing_) {
    call.done(Reply(axerr::kCannotComplete));
    return;
  }
  stallMs_ = std::max(stallMs_, call.timeoutMs);
  queue_.push_back(std::move(call));
  // Sent together when the caller waits, or once a run has gathered: an
  // application woken for each call as it is made spends more on waking
  // than on answering.
  if (queue_.size() >= kSendAbove) issue();
}

void Pipeline::issue() {
  while (calls_.size() < maxInFlight_ && !queue_.empty()) {
    Call call = std::move(queue_.front());
    queue_.pop_front();
    const Bus::Route to = bus_.route(call.dest);
    if (!to.link || call.dest.empty() || bus_.stalled(call.dest)) {
      call.done(Reply(call.dest.empty() || !to.link ? axerr::kInvalidElement : axerr::kCannotComplete));
      continue;
    }
    const Message m = to.link->methodCall(to.viaBus ? call.dest : "", call.path, call.iface, call.method, call.args);
    if (!m) {
      call.done(Reply(axerr::kFailure));
      continue;
    }
    if (to.viaBus) dbus_message_set_auto_start(m.get(), FALSE);
    DBusConnection* c = to.link->get();
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(c, m.get(), &serial)) {
      call.done(Reply(axerr::kFailure));
      continue;
    }
    if (links_.insert(c).second) dbus_connection_ref(c);
    calls_[{c, serial}] = std::make_unique<Pending>(Pending{std::move(call)});
  }
}

void Pipeline::finish(std::unique_ptr<Pending> pending, const Reply& reply) {
  lastProgress_ = nowUs();
  pending->call.done(reply);
}

void Pipeline::takeReplies() {
  for (DBusConnection* c : links_) {
    dbus_connection_read_write(c, 0);
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      const Message message(m);
      const int type = dbus_message_get_type(m);
      if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) continue;
      // A reply to no call in flight answers one given up on.
      const auto it = calls_.find({c, dbus_message_get_reply_serial(m)});
      if (it == calls_.end()) continue;
      std::unique_ptr<Pending> pending = std::move(it->second);
      calls_.erase(it);
      const Reply reply = bus_.replyOf(pending->call.dest, m, pending->call.replyType);
      finish(std::move(pending), reply);
    }
    if (dbus_connection_get_is_connected(c)) continue;
    // The peer has gone: nothing more will come.
    for (auto it = calls_.lower_bound({c, 0}); it != calls_.end() && it->first.first == c;
         it = calls_.lower_bound({c, 0})) {
      std::unique_ptr<Pending> pending = std::move(it->second);
      calls_.erase(it);
      finish(std::move(pending), Reply(axerr::kInvalidElement));
    }
  }
}

void Pipeline::wait(int timeoutMs) {
  // An application with many calls queued has work for a while: its
  // replies are taken in batches rather than with a wake-up for each,
  // which on shared cores costs the time it needs to answer.
  if (calls_.size() >= kBatchedWakeAbove) std::this_thread::sleep_for(kBatchedWake);
  std::vector<pollfd> fds;
  fds.reserve(links_.size());
  for (DBusConnection* c : links_) {
    int fd = -1;
    if (!dbus_connection_get_socket(c, &fd)) continue;
    // A connection whose socket was full has more to write.
    const short out = dbus_connection_has_messages_to_send(c) ? POLLOUT : 0;
    fds.push_back({fd, static_cast<short>(POLLIN | out), 0});
  }
  poll(fds.data(), fds.size(), timeoutMs);
}

// Calls that will not be answered: answer=false drops them unanswered (the
// pipeline is going away). Their replies, if they come, answer nothing.
void Pipeline::cancelCalls(bool answer) {
  auto doomed = std::move(calls_);
  calls_.clear();
  if (!answer) return;
  for (auto& [key, pending] : doomed) {
    const int code = bus_.codeOfName(pending->call.dest, DBUS_ERROR_TIMEOUT);
    finish(std::move(pending), Reply(code));
  }
}

bool Pipeline::pump(int64_t waitingSince) {
  issue();
  takeReplies();
  // The calls that replies made room for go together, not one as each
  // reply is read.
  issue();
  if (calls_.empty()) return !queue_.empty();
  const int64_t left = std::max(lastProgress_, waitingSince) + int64_t{stallMs_} * 1000 - nowUs();
  if (left <= 0) {
    cancelCalls(true);
    issue();
    return true;
  }
  wait(static_cast<int>(left / 1000 + 1));
  return true;
}

}  // namespace vantor::atspi
