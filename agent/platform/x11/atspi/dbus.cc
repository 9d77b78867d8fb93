#include "platform/x11/atspi/dbus.h"

#include <algorithm>

#include "platform/accessibility.h"

namespace vantor::x11::atspi {

int Bus::codeOf(const std::string& dest, GError* err) {
  if (!err) return axerr::kFailure;
  int code = axerr::kFailure;
  // A pipeline cancels the calls of a peer that stopped answering.
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    stalledUntil_[dest] = std::chrono::steady_clock::now() + kStallMemory;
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
  } else if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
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
                GVariant* args, const char* replyType, int timeoutMs) {
  GDBusConnection* c = connection();
  if (!c || dest.empty() || stalled(dest)) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return Reply(dest.empty() || !c ? axerr::kInvalidElement : axerr::kCannotComplete);
  }
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface, method, args,
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &err);
  if (!v) return Reply(codeOf(dest, err));
  return Reply(v);
}

pid_t Bus::pidOf(const std::string& name) {
  if (generation() != pidsGeneration_) {
    pids_.clear();
    pidsGeneration_ = generation();
  }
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
    GDBusConnection* c = bus_.connection();
    if (!c || call.dest.empty() || bus_.stalled(call.dest)) {
      if (call.args) g_variant_unref(g_variant_ref_sink(call.args));
      call.done(Reply(call.dest.empty() || !c ? axerr::kInvalidElement : axerr::kCannotComplete));
      continue;
    }
    auto* pending = new Pending{this, std::move(call)};
    const Call& p = pending->call;
    ++inFlight_;
    // Bounded by run()'s progress deadline; this one only backs it up.
    constexpr int kCallLimitMs = 30000;
    g_dbus_connection_call(c, p.dest.c_str(), p.path.c_str(), p.iface, p.method, p.args,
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
