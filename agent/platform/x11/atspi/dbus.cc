#include "platform/x11/atspi/dbus.h"

#include <algorithm>

#include "platform/accessibility.h"

namespace vantor::x11::atspi {

void ObjectUnref::operator()(void* o) const {
  // A private connection is closed explicitly: the worker thread may hold a
  // reference of its own past this one.
  if (G_IS_DBUS_CONNECTION(o)) g_dbus_connection_close(G_DBUS_CONNECTION(o), nullptr, nullptr, nullptr);
  g_object_unref(o);
}

namespace {

// The process at the other end of a connection's socket; -1 when unknown.
pid_t peerProcess(GDBusConnection* c) {
  GIOStream* stream = g_dbus_connection_get_stream(c);
  if (!G_IS_SOCKET_CONNECTION(stream)) return -1;
  GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
  GCredentials* credentials = g_socket_get_credentials(socket, nullptr);
  if (!credentials) return -1;
  const pid_t pid = g_credentials_get_unix_pid(credentials, nullptr);
  g_object_unref(credentials);
  return pid;
}

}  // namespace

void Bus::forgetOldBus() {
  if (generation() == pidsGeneration_) return;
  pids_.clear();
  peers_.clear();
  pidsGeneration_ = generation();
}

GDBusConnection* Bus::peer(const std::string& dest, int timeoutMs) {
  if (!connection()) return nullptr;
  forgetOldBus();
  if (const auto it = peers_.find(dest); it != peers_.end()) {
    if (!it->second || !g_dbus_connection_is_closed(it->second.get())) return it->second.get();
    peers_.erase(it);  // the application has gone: the bus answers for it
    return nullptr;
  }
  if (dest.empty() || dest[0] != ':' || stalled(dest)) return nullptr;
  const Reply r = call(dest, "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Application",
                       "GetApplicationBusAddress", nullptr, "(s)", timeoutMs);
  if (!r.ok()) {
    if (r.code() != axerr::kCannotComplete) peers_[dest] = nullptr;  // a stopped one is asked again later
    return nullptr;
  }
  const gchar* address = nullptr;
  g_variant_get(r.get(), "(&s)", &address);
  const std::string text = address ? address : "";
  const pid_t owner = pidOf(dest);
  std::unique_ptr<GDBusConnection, ObjectUnref> c;
  // Only a plain socket: other transports (unixexec: runs a program) are
  // not the application's to choose for us.
  if (owner > 0 && text.rfind("unix:", 0) == 0 && text.find(';') == std::string::npos)
    c.reset(A11yBus::connectPeer(text.c_str(), timeoutMs));
  // The socket must belong to the process that owns the bus name.
  if (c && peerProcess(c.get()) != owner) c.reset();
  auto& slot = peers_[dest];
  slot = std::move(c);
  return slot.get();
}

Route Bus::route(const std::string& dest) {
  forgetOldBus();
  if (const auto it = peers_.find(dest); it != peers_.end() && it->second && !g_dbus_connection_is_closed(it->second.get()))
    return {it->second.get(), nullptr};
  return {connection(), dest.c_str()};
}

int Bus::codeOf(const std::string& dest, GError* err, bool noteStall) {
  if (!err) return axerr::kFailure;
  int code = axerr::kFailure;
  // A pipeline cancels the calls of a peer that stopped answering.
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    if (noteStall) stalledUntil_[dest] = std::chrono::steady_clock::now() + kStallMemory;
    code = axerr::kCannotComplete;
  } else if (g_dbus_error_is_remote_error(err)) {
    gchar* remote = g_dbus_error_get_remote_error(err);
    const std::string name = remote ? remote : "";
    g_free(remote);
    if (name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.UnknownInterface" ||
        name == "org.freedesktop.DBus.Error.UnknownProperty" || name == "org.freedesktop.DBus.Error.NotSupported")
      code = axerr::kAttributeUnsupported;
    else if (name == "org.freedesktop.DBus.Error.NoReply")
      code = axerr::kCannotComplete;
    else
      code = axerr::kInvalidElement;  // unknown object, service gone, ...
  } else if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
    code = axerr::kInvalidElement;
  } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    code = axerr::kAttributeUnsupported;
  }
  g_error_free(err);
  return code;
}

bool Bus::stalled(const std::string& dest) {
  const auto it = stalledUntil_.find(dest);
  if (it == stalledUntil_.end()) return false;
  if (std::chrono::steady_clock::now() < it->second) return true;
  stalledUntil_.erase(it);
  return false;
}

Reply Bus::call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                GVariant* args, const char* replyType, int timeoutMs, bool noteStall) {
  const Route to = route(dest);
  if (!to.connection || dest.empty() || stalled(dest)) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return Reply(dest.empty() || !to.connection ? axerr::kInvalidElement : axerr::kCannotComplete);
  }
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(to.connection, to.dest, path.c_str(), iface, method, args,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &err);
  if (!v) return Reply(codeOf(dest, err, noteStall));
  return Reply(v);
}

pid_t Bus::pidOf(const std::string& name) {
  forgetOldBus();
  if (const auto it = pids_.find(name); it != pids_.end()) return it->second;
  const Reply r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)", 1000);
  if (!r.ok()) return 0;
  guint32 pid = 0;
  g_variant_get(r.get(), "(u)", &pid);
  pids_[name] = static_cast<pid_t>(pid);
  return static_cast<pid_t>(pid);
}

struct Pipeline::Pending {
  Pipeline* pipeline;
  Call call;
};

Pipeline::Pipeline(Bus& bus, size_t maxInFlight)
    : bus_(bus), maxInFlight_(maxInFlight), context_(g_main_context_new()), cancel_(g_cancellable_new()) {
  g_main_context_push_thread_default(context_);
}

Pipeline::~Pipeline() {
  // Never leave with a call in flight: its reply would name this object.
  g_cancellable_cancel(cancel_);
  while (inFlight_ > 0) g_main_context_iteration(context_, TRUE);
  g_object_unref(cancel_);
  for (Call& c : queue_)
    if (c.args) g_variant_unref(g_variant_ref_sink(c.args));
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void Pipeline::add(Call call) {
  stallMs_ = std::max(stallMs_, call.timeoutMs);
  queue_.push_back(std::move(call));
  issue();
}

void Pipeline::issue() {
  while (inFlight_ < maxInFlight_ && !queue_.empty()) {
    Call call = std::move(queue_.front());
    queue_.pop_front();
    if (!bus_.route(call.dest).connection || call.dest.empty() || bus_.stalled(call.dest)) {
      if (call.args) g_variant_unref(g_variant_ref_sink(call.args));
      call.done(Reply(call.dest.empty() || !bus_.connection() ? axerr::kInvalidElement : axerr::kCannotComplete));
      continue;
    }
    auto* pending = new Pending{this, std::move(call)};
    const Call& p = pending->call;
    const Route to = bus_.route(p.dest);
    ++inFlight_;
    // Bounded by run()'s progress deadline; this one only backs it up.
    constexpr int kCallLimitMs = 30000;
    g_dbus_connection_call(to.connection, to.dest, p.path.c_str(), p.iface, p.method, p.args,
                           p.replyType ? G_VARIANT_TYPE(p.replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallLimitMs, cancel_, &Pipeline::onReply, pending);
  }
}

void Pipeline::onReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  Pipeline& self = *pending->pipeline;
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  const Reply reply = v ? Reply(v) : Reply(self.bus_.codeOf(pending->call.dest, err));
  --self.inFlight_;
  self.lastProgress_ = g_get_monotonic_time();
  pending->call.done(reply);
  self.issue();
}

void Pipeline::run() {
  lastProgress_ = g_get_monotonic_time();
  while (inFlight_ > 0 || !queue_.empty()) {
    issue();
    if (inFlight_ == 0) continue;
    const int64_t left = lastProgress_ + int64_t{stallMs_} * 1000 - g_get_monotonic_time();
    if (left <= 0) {
      g_cancellable_cancel(cancel_);  // the replies come back cancelled at once
      while (inFlight_ > 0) g_main_context_iteration(context_, TRUE);
      g_object_unref(cancel_);
      cancel_ = g_cancellable_new();
      continue;
    }
    // Wakes the loop at the deadline if no reply does.
    GSource* wake = g_timeout_source_new(static_cast<guint>(left / 1000 + 1));
    g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(wake);
    g_source_unref(wake);
  }
}

}  // namespace vantor::x11::atspi
