#include "platform/atspi/dbus.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/accessibility.h"

namespace vantor::atspi {

namespace {

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr size_t kBatchedWakeAbove = 32;
// Posted calls are written once this many bytes wait, if not before.
constexpr size_t kWriteAbove = 8192;
constexpr auto kBatchedWake = std::chrono::microseconds(200);
// Bounded by a pipeline's progress deadline; this one only backs it up.
constexpr int kCallLimitMs = 30000;

// How an application's answer to a call maps to an accessibility error.
int remoteCode(const std::string& name) {
  if (name == DBUS_ERROR_UNKNOWN_METHOD || name == DBUS_ERROR_UNKNOWN_INTERFACE || name == DBUS_ERROR_UNKNOWN_PROPERTY ||
      name == DBUS_ERROR_NOT_SUPPORTED)
    return axerr::kAttributeUnsupported;
  if (name == DBUS_ERROR_NO_REPLY) return axerr::kCannotComplete;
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

// Appends a GVariant to a message as its D-Bus value; false for what D-Bus
// cannot carry (maybe types, handles, empty structures).
bool append(DBusMessageIter* it, GVariant* v) {
  auto basic = [&](int type, const void* value) { return dbus_message_iter_append_basic(it, type, value) != 0; };
  auto put = [&](auto value, int type) { return basic(type, &value); };
  auto container = [&](int type, const char* signature) {
    DBusMessageIter sub;
    if (!dbus_message_iter_open_container(it, type, signature, &sub)) return false;
    bool ok = true;
    GVariantIter children;
    g_variant_iter_init(&children, v);
    if (type == DBUS_TYPE_VARIANT) {
      GVariant* inner = g_variant_get_variant(v);
      ok = append(&sub, inner);
      g_variant_unref(inner);
    } else {
      while (GVariant* child = g_variant_iter_next_value(&children)) {
        ok = ok && append(&sub, child);
        g_variant_unref(child);
      }
    }
    if (!ok) {
      dbus_message_iter_abandon_container(it, &sub);
      return false;
    }
    return dbus_message_iter_close_container(it, &sub) != 0;
  };
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN: return put(dbus_bool_t{g_variant_get_boolean(v) != 0}, DBUS_TYPE_BOOLEAN);
    case G_VARIANT_CLASS_BYTE: return put(g_variant_get_byte(v), DBUS_TYPE_BYTE);
    case G_VARIANT_CLASS_INT16: return put(g_variant_get_int16(v), DBUS_TYPE_INT16);
    case G_VARIANT_CLASS_UINT16: return put(g_variant_get_uint16(v), DBUS_TYPE_UINT16);
    case G_VARIANT_CLASS_INT32: return put(g_variant_get_int32(v), DBUS_TYPE_INT32);
    case G_VARIANT_CLASS_UINT32: return put(g_variant_get_uint32(v), DBUS_TYPE_UINT32);
    case G_VARIANT_CLASS_INT64: return put(g_variant_get_int64(v), DBUS_TYPE_INT64);
    case G_VARIANT_CLASS_UINT64: return put(g_variant_get_uint64(v), DBUS_TYPE_UINT64);
    case G_VARIANT_CLASS_DOUBLE: return put(g_variant_get_double(v), DBUS_TYPE_DOUBLE);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: {
      const char* text = g_variant_get_string(v, nullptr);
      const GVariantClass c = g_variant_classify(v);
      return basic(c == G_VARIANT_CLASS_STRING        ? DBUS_TYPE_STRING
                   : c == G_VARIANT_CLASS_OBJECT_PATH ? DBUS_TYPE_OBJECT_PATH
                                                      : DBUS_TYPE_SIGNATURE,
                   &text);
    }
    case G_VARIANT_CLASS_VARIANT: {
      GVariant* inner = g_variant_get_variant(v);
      const std::string signature = g_variant_get_type_string(inner);
      g_variant_unref(inner);
      return container(DBUS_TYPE_VARIANT, signature.c_str());
    }
    case G_VARIANT_CLASS_ARRAY: {
      const GVariantType* element = g_variant_type_element(g_variant_get_type(v));
      const std::string signature(g_variant_type_peek_string(element), g_variant_type_get_string_length(element));
      return container(DBUS_TYPE_ARRAY, signature.c_str());
    }
    case G_VARIANT_CLASS_TUPLE:
      return g_variant_n_children(v) > 0 && container(DBUS_TYPE_STRUCT, nullptr);
    case G_VARIANT_CLASS_DICT_ENTRY:
      return container(DBUS_TYPE_DICT_ENTRY, nullptr);
    default:
      return false;
  }
}

// The values from a message iterator's position on, as GVariants; false
// for what GVariant cannot hold (a descriptor, a text not UTF-8).
bool toVariants(DBusMessageIter* it, std::vector<GVariant*>& out);

GVariant* toVariant(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  DBusBasicValue x{};
  if (dbus_type_is_basic(type) && type != DBUS_TYPE_UNIX_FD) dbus_message_iter_get_basic(it, &x);
  switch (type) {
    case DBUS_TYPE_BOOLEAN: return g_variant_new_boolean(x.bool_val != 0);
    case DBUS_TYPE_BYTE: return g_variant_new_byte(x.byt);
    case DBUS_TYPE_INT16: return g_variant_new_int16(x.i16);
    case DBUS_TYPE_UINT16: return g_variant_new_uint16(x.u16);
    case DBUS_TYPE_INT32: return g_variant_new_int32(x.i32);
    case DBUS_TYPE_UINT32: return g_variant_new_uint32(x.u32);
    case DBUS_TYPE_INT64: return g_variant_new_int64(x.i64);
    case DBUS_TYPE_UINT64: return g_variant_new_uint64(x.u64);
    case DBUS_TYPE_DOUBLE: return g_variant_new_double(x.dbl);
    case DBUS_TYPE_STRING: return g_utf8_validate(x.str, -1, nullptr) ? g_variant_new_string(x.str) : nullptr;
    case DBUS_TYPE_OBJECT_PATH:
      return g_variant_is_object_path(x.str) ? g_variant_new_object_path(x.str) : nullptr;
    case DBUS_TYPE_SIGNATURE: return g_variant_is_signature(x.str) ? g_variant_new_signature(x.str) : nullptr;
    default: break;
  }
  DBusMessageIter sub;
  std::vector<GVariant*> children;
  auto drop = [&] {
    for (GVariant* c : children) g_variant_unref(g_variant_ref_sink(c));
    return nullptr;
  };
  if (type != DBUS_TYPE_VARIANT && type != DBUS_TYPE_ARRAY && type != DBUS_TYPE_STRUCT && type != DBUS_TYPE_DICT_ENTRY)
    return nullptr;
  dbus_message_iter_recurse(it, &sub);
  if (!toVariants(&sub, children)) return drop();
  switch (type) {
    case DBUS_TYPE_VARIANT:
      return children.size() == 1 ? g_variant_new_variant(children[0]) : drop();
    case DBUS_TYPE_STRUCT:
      return g_variant_new_tuple(children.data(), children.size());
    case DBUS_TYPE_DICT_ENTRY:
      return children.size() == 2 ? g_variant_new_dict_entry(children[0], children[1]) : drop();
    default: {
      char* signature = dbus_message_iter_get_signature(it);
      GVariant* array = nullptr;
      if (signature && g_variant_type_string_is_valid(signature + 1)) {
        array = g_variant_new_array(G_VARIANT_TYPE(signature + 1), children.data(), children.size());
        children.clear();
      }
      dbus_free(signature);
      return array ? array : drop();
    }
  }
}

bool toVariants(DBusMessageIter* it, std::vector<GVariant*>& out) {
  for (int type; (type = dbus_message_iter_get_arg_type(it)) != DBUS_TYPE_INVALID; dbus_message_iter_next(it)) {
    GVariant* v = toVariant(it);
    if (!v) return false;
    out.push_back(v);
  }
  return true;
}

}  // namespace

bool Outbox::post(DBusMessage* m, dbus_uint32_t* serial) {
  if (!c_) return false;
  dbus_message_set_serial(m, serial_);
  char* bytes = nullptr;
  int size = 0;
  if (!dbus_message_marshal(m, &bytes, &size)) return false;
  out_.append(bytes, static_cast<size_t>(size));
  dbus_free(bytes);
  ends_.push_back(out_.size());
  *serial = serial_;
  serial_ = serial_ == 0xffffffffu ? kFirstSerial : serial_ + 1;
  return true;
}

bool Outbox::ready() const {
  return dbus_connection_get_is_authenticated(c_) && !dbus_connection_has_messages_to_send(c_);
}

int Outbox::fd() const {
  int fd = -1;
  return c_ && dbus_connection_get_socket(c_, &fd) ? fd : -1;
}

void Outbox::flush() {
  if (!sending()) return;
  // libdbus authenticates first, and a message it began writing itself
  // goes first.
  if (!ready()) dbus_connection_read_write(c_, 0);
  const int socket = fd();
  if (socket < 0 || !ready()) return;
  while (sending()) {
    const ssize_t n = send(socket, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // A broken link: its reader finds out and fails the calls.
      close();
      return;
    }
    sent_ += static_cast<size_t>(n);
  }
  while (!ends_.empty() && ends_.front() <= sent_) {
    head_ = ends_.front();
    ends_.pop_front();
  }
  if (!sending()) {
    out_.clear();
    sent_ = head_ = 0;
  } else if (head_ >= (1u << 16)) {
    out_.erase(0, head_);
    for (size_t& end : ends_) end -= head_;
    sent_ -= head_;
    head_ = 0;
  }
}

bool Outbox::drain(int timeoutMs) {
  const int64_t deadline = g_get_monotonic_time() + int64_t{timeoutMs} * 1000;
  for (flush(); sending(); flush()) {
    const int64_t left = deadline - g_get_monotonic_time();
    if (left <= 0 || fd() < 0) return false;
    // Authenticating, libdbus waits for the application's answer.
    pollfd p{fd(), static_cast<short>(ready() ? POLLOUT : POLLIN | POLLOUT), 0};
    poll(&p, 1, static_cast<int>(left / 1000 + 1));
  }
  return true;
}

void Outbox::dropUnsent() {
  if (!sending()) return;
  // The first message not wholly written starts at head_: if any of it is
  // written, it is finished.
  const size_t keep = sent_ > head_ ? ends_.front() : sent_;
  out_.resize(keep);
  ends_.clear();
  if (keep > sent_) ends_.push_back(keep);
}

void Outbox::close() {
  out_.clear();
  sent_ = head_ = 0;
  ends_.clear();
  c_ = nullptr;
}

namespace {

// Drains the link's posted calls within timeoutMs: what is left of it
// for libdbus's own call, 0 when they could not all be written.
int drained(PeerLink& link, int timeoutMs) {
  const int64_t start = g_get_monotonic_time();
  if (!link.outbox()->drain(timeoutMs)) return 0;
  return std::max<int>(1, timeoutMs - static_cast<int>((g_get_monotonic_time() - start) / 1000));
}

}  // namespace

PeerLink::~PeerLink() {
  outbox_->close();
  for (Template& t : templates_) {
    dbus_message_unref(t.message);
    if (t.args) g_variant_unref(t.args);
  }
  dbus_connection_close(c_);
  dbus_connection_unref(c_);
}

DBusMessage* PeerLink::methodCall(const std::string& path, const char* iface, const char* method, GVariant* args) {
  // A call whose arguments are a shared value (or none) is made once and
  // copied after: a walk makes the same few calls on every element.
  if (args && g_variant_is_floating(args)) return newMethodCall(path, iface, method, args);
  for (const Template& t : templates_) {
    if (t.args != args || t.iface != iface || t.method != method) continue;
    if (args) g_variant_unref(args);
    DBusMessage* m = g_variant_is_object_path(path.c_str()) ? dbus_message_copy(t.message) : nullptr;
    if (m && !dbus_message_set_path(m, path.c_str())) {
      dbus_message_unref(m);
      return nullptr;
    }
    return m;
  }
  if (args) g_variant_ref(args);  // the template's own
  DBusMessage* m = newMethodCall(path, iface, method, args);
  if (!m || templates_.size() >= kTemplates) {
    if (args) g_variant_unref(args);
    return m;
  }
  DBusMessage* copy = dbus_message_copy(m);
  if (!copy) {
    if (args) g_variant_unref(args);
    return m;
  }
  templates_.push_back({iface, method, args, copy});
  return m;
}

DBusMessage* newMethodCall(const std::string& path, const char* iface, const char* method, GVariant* args) {
  // Arguments are taken whatever happens, as GDBus does.
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> body(args ? g_variant_take_ref(args) : nullptr, g_variant_unref);
  if (!g_variant_is_object_path(path.c_str())) return nullptr;
  DBusMessage* m = dbus_message_new_method_call(nullptr, path.c_str(), iface, method);
  if (!m) return nullptr;
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  bool ok = !body || g_variant_is_of_type(body.get(), G_VARIANT_TYPE_TUPLE);
  for (size_t i = 0; ok && body && i < g_variant_n_children(body.get()); ++i) {
    GVariant* arg = g_variant_get_child_value(body.get(), i);
    ok = append(&it, arg);
    g_variant_unref(arg);
  }
  if (!ok) {
    dbus_message_unref(m);
    return nullptr;
  }
  return m;
}

void Bus::forgetOldBus() {
  if (generation() == pidsGeneration_) return;
  pids_.clear();
  peers_.clear();
  pidsGeneration_ = generation();
}

PeerLink* Bus::peer(const std::string& dest, int timeoutMs) {
  if (!connection()) return nullptr;
  forgetOldBus();
  if (const auto it = peers_.find(dest); it != peers_.end()) {
    if (!it->second || it->second->connected()) return it->second.get();
    peers_.erase(it);  // the application has gone: the bus answers for it
    return nullptr;
  }
  if (dest.empty() || dest[0] != ':' || stalled(dest)) return nullptr;
  const Reply r = call(dest, kRootPath, "org.a11y.atspi.Application", "GetApplicationBusAddress", nullptr, "(s)",
                       timeoutMs);
  if (!r.ok()) {
    if (r.code() != axerr::kCannotComplete) peers_[dest] = nullptr;  // a stopped one is asked again later
    return nullptr;
  }
  const gchar* address = nullptr;
  g_variant_get(r.get(), "(&s)", &address);
  const std::string text = address ? address : "";
  const pid_t owner = pidOf(dest);
  std::unique_ptr<PeerLink> link;
  // Only a plain socket: other transports (unixexec: runs a program) are
  // not the application's to choose for us.
  if (owner > 0 && text.rfind("unix:", 0) == 0 && text.find(';') == std::string::npos) {
    // The agent ignores SIGPIPE itself; libdbus must not change that.
    dbus_connection_set_change_sigpipe(FALSE);
    DBusError err;
    dbus_error_init(&err);
    if (DBusConnection* c = dbus_connection_open_private(text.c_str(), &err)) {
      dbus_connection_set_exit_on_disconnect(c, FALSE);
      link = std::make_unique<PeerLink>(c);
    }
    dbus_error_free(&err);
  }
  if (link) {
    // The socket must belong to the process that owns the bus name, and
    // answer as the application's root.
    DBusMessage* m = link->methodCall(kRootPath, "org.a11y.atspi.Accessible", "GetRole", nullptr);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* answer = m ? dbus_connection_send_with_reply_and_block(link->get(), m, timeoutMs, &err) : nullptr;
    if (!answer || socketPeer(link->get()) != owner) link.reset();
    if (answer) dbus_message_unref(answer);
    if (m) dbus_message_unref(m);
    dbus_error_free(&err);
  }
  auto& slot = peers_[dest];
  slot = std::move(link);
  return slot.get();
}

Route Bus::route(const std::string& dest) {
  forgetOldBus();
  if (const auto it = peers_.find(dest); it != peers_.end() && it->second && it->second->connected())
    return {nullptr, it->second.get()};
  return {connection(), nullptr};
}

int Bus::codeOfName(const std::string& dest, const std::string& name, bool noteStall) {
  if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT || name == DBUS_ERROR_TIMED_OUT) {
    if (noteStall) this->noteStall(dest);
    return axerr::kCannotComplete;
  }
  return remoteCode(name);
}

GVariant* bodyOf(DBusMessage* m) {
  // Straight from libdbus's reading of the message to GVariants.
  std::vector<GVariant*> args;
  DBusMessageIter it;
  if (dbus_message_iter_init(m, &it) && !toVariants(&it, args)) {
    for (GVariant* a : args) g_variant_unref(g_variant_ref_sink(a));
    return nullptr;
  }
  return g_variant_ref_sink(g_variant_new_tuple(args.data(), args.size()));
}

GVariant* Reply::get() const {
  if (!v_ && m_)
    if (GVariant* v = bodyOf(m_.get())) v_.reset(v, g_variant_unref);
  return v_.get();
}

namespace {

// The first value of a reply as libdbus holds it, inside its variant if
// it is one; false when there is none.
bool firstValue(DBusMessage* m, DBusMessageIter* out) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it)) return false;
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT)
    dbus_message_iter_recurse(&it, out);
  else
    *out = it;
  return true;
}

// The first value of a reply's GVariant, inside its variant if it is one
// (a new reference); null when there is none.
GVariant* firstValue(const Reply& r) {
  GVariant* body = r.get();
  if (!body || g_variant_n_children(body) == 0) return nullptr;
  GVariant* v = g_variant_get_child_value(body, 0);
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) return v;
  GVariant* inner = g_variant_get_variant(v);
  g_variant_unref(v);
  return inner;
}

}  // namespace

std::optional<std::string> replyText(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  if (DBusMessage* m = r.message()) {
    DBusMessageIter it;
    if (!firstValue(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&it, &text);
    return std::string(text);
  }
  GVariant* v = firstValue(r);
  std::optional<std::string> out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
  if (v) g_variant_unref(v);
  return out;
}

std::optional<std::array<int32_t, 4>> replyQuad(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  std::array<int32_t, 4> out{};
  if (DBusMessage* m = r.message()) {
    DBusMessageIter it, sub;
    if (!firstValue(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
    dbus_message_iter_recurse(&it, &sub);
    for (int32_t& x : out) {
      if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INT32) return std::nullopt;
      dbus_message_iter_get_basic(&sub, &x);
      dbus_message_iter_next(&sub);
    }
    return out;
  }
  GVariant* v = firstValue(r);
  const bool quad = v && g_variant_is_of_type(v, G_VARIANT_TYPE("(iiii)"));
  if (quad) g_variant_get(v, "(iiii)", &out[0], &out[1], &out[2], &out[3]);
  if (v) g_variant_unref(v);
  return quad ? std::optional(out) : std::nullopt;
}

std::optional<uint32_t> replyNumber(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  if (DBusMessage* m = r.message()) {
    DBusMessageIter it;
    if (!firstValue(m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return std::nullopt;
    dbus_uint32_t x = 0;
    dbus_message_iter_get_basic(&it, &x);
    return x;
  }
  GVariant* v = firstValue(r);
  std::optional<uint32_t> out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  if (v) g_variant_unref(v);
  return out;
}

Reply Bus::replyOf(const std::string& dest, DBusMessage* reply, const char* replyType, bool noteStall) {
  if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
    const char* name = dbus_message_get_error_name(reply);
    return Reply(codeOfName(dest, name ? name : "", noteStall));
  }
  if (replyType) {
    // As GDBus checks the reply type of a call on the bus: the tuple's
    // type string is the message's signature in parentheses.
    const std::string_view type(replyType), signature(dbus_message_get_signature(reply));
    if (type.size() < 2 || type.front() != '(' || type.back() != ')' || type.substr(1, type.size() - 2) != signature)
      return Reply(axerr::kFailure);
    return Reply(reply);
  }
  GVariant* v = bodyOf(reply);
  if (!v) return Reply(axerr::kFailure);
  // As GDBus checks the reply type of a call on the bus.
  if (replyType && !g_variant_is_of_type(v, G_VARIANT_TYPE(replyType))) {
    g_variant_unref(v);
    return Reply(axerr::kFailure);
  }
  return Reply(v);
}

int Bus::codeOf(const std::string& dest, GError* err, bool noteStall) {
  if (!err) return axerr::kFailure;
  int code = axerr::kFailure;
  // A pipeline cancels the calls of a peer that stopped answering.
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    if (noteStall) this->noteStall(dest);
    code = axerr::kCannotComplete;
  } else if (g_dbus_error_is_remote_error(err)) {
    gchar* remote = g_dbus_error_get_remote_error(err);
    code = remoteCode(remote ? remote : "");
    g_free(remote);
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
                GVariant* args, const char* replyType, int timeoutMs, bool noteStall) {
  const Route to = route(dest);
  if ((!to.bus && !to.peer) || dest.empty() || stalled(dest)) {
    if (args) g_variant_unref(g_variant_take_ref(args));
    return Reply(dest.empty() || (!to.bus && !to.peer) ? axerr::kInvalidElement : axerr::kCannotComplete);
  }
  if (to.peer) {
    DBusMessage* m = to.peer->methodCall(path, iface, method, args);
    if (!m) return Reply(axerr::kFailure);
    // libdbus writes this one itself, after the posted calls.
    const int left = drained(*to.peer, timeoutMs);
    if (left <= 0) {
      dbus_message_unref(m);
      return Reply(codeOfName(dest, DBUS_ERROR_TIMEOUT, noteStall));
    }
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* answer = dbus_connection_send_with_reply_and_block(to.peer->get(), m, left, &err);
    dbus_message_unref(m);
    const std::string name = err.name ? err.name : "";
    dbus_error_free(&err);
    if (!answer) return Reply(to.peer->connected() ? codeOfName(dest, name, noteStall) : axerr::kInvalidElement);
    Reply out = replyOf(dest, answer, replyType, noteStall);
    dbus_message_unref(answer);
    return out;
  }
  GError* err = nullptr;
  // GDBus takes a floating reference only: ours is given up here.
  const std::unique_ptr<GVariant, decltype(&g_variant_unref)> held(args ? g_variant_take_ref(args) : nullptr,
                                                                   g_variant_unref);
  GVariant* v = g_dbus_connection_call_sync(to.bus, dest.c_str(), path.c_str(), iface, method, held.get(),
                                            replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &err);
  if (!v) return Reply(codeOf(dest, err, noteStall));
  return Reply(v);
}

std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)> Bus::callPeer(const std::string& dest,
                                                                          const std::string& path, const char* iface,
                                                                          const char* method, int timeoutMs,
                                                                          bool noteStall, int* code) {
  std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)> out(nullptr, dbus_message_unref);
  const Route to = route(dest);
  if (!to.peer || stalled(dest)) {
    *code = to.peer ? axerr::kCannotComplete : axerr::kInvalidElement;
    return out;
  }
  DBusMessage* m = to.peer->methodCall(path, iface, method, nullptr);
  if (!m) {
    *code = axerr::kFailure;
    return out;
  }
  const int left = drained(*to.peer, timeoutMs);
  if (left <= 0) {
    dbus_message_unref(m);
    *code = codeOfName(dest, DBUS_ERROR_TIMEOUT, noteStall);
    return out;
  }
  DBusError err;
  dbus_error_init(&err);
  out.reset(dbus_connection_send_with_reply_and_block(to.peer->get(), m, left, &err));
  dbus_message_unref(m);
  if (!out) *code = to.peer->connected() ? codeOfName(dest, err.name ? err.name : "", noteStall) : axerr::kInvalidElement;
  dbus_error_free(&err);
  return out;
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
    : bus_(bus), maxInFlight_(maxInFlight), context_(bus.batchContext()), cancel_(g_cancellable_new()) {}

Pipeline::~Pipeline() {
  // Never leave with a call in flight: its reply would name this object.
  // Calls added from the replies still to come fail at once.
  closing_ = true;
  for (Call& c : queue_)
    if (c.args) g_variant_unref(g_variant_take_ref(c.args));
  queue_.clear();
  cancelPeerCalls(false);
  g_cancellable_cancel(cancel_);
  while (inFlight_ > 0) g_main_context_iteration(context_, TRUE);
  g_object_unref(cancel_);
  for (auto& [connection, watch] : peerWatches_) {
    g_source_destroy(watch);
    g_source_unref(watch);
  }
  for (DBusConnection* c : links_) dbus_connection_unref(c);
}

void Pipeline::add(Call call) {
  if (closing_) {
    if (call.args) g_variant_unref(g_variant_take_ref(call.args));
    call.done(Reply(axerr::kCannotComplete));
    return;
  }
  stallMs_ = std::max(stallMs_, call.timeoutMs);
  queue_.push_back(std::move(call));
  issue();
}

void Pipeline::issue() {
  while (inFlight_ < maxInFlight_ && !queue_.empty()) {
    Call call = std::move(queue_.front());
    queue_.pop_front();
    const Route to = bus_.route(call.dest);
    if ((!to.bus && !to.peer) || call.dest.empty() || bus_.stalled(call.dest)) {
      if (call.args) g_variant_unref(g_variant_take_ref(call.args));
      call.done(Reply(call.dest.empty() || !bus_.connection() ? axerr::kInvalidElement : axerr::kCannotComplete));
      continue;
    }
    auto* pending = new Pending{this, std::move(call)};
    Call& p = pending->call;
    ++inFlight_;
    if (to.peer) {
      DBusMessage* m = to.peer->methodCall(p.path, p.iface, p.method, p.args);
      p.args = nullptr;
      DBusConnection* c = to.peer->get();
      const std::shared_ptr<Outbox>& outbox = to.peer->outbox();
      dbus_uint32_t serial = 0;
      if (!m || !outbox->post(m, &serial)) {
        finish(pending, Reply(m ? axerr::kInvalidElement : axerr::kFailure));
        if (m) dbus_message_unref(m);
        continue;
      }
      dbus_message_unref(m);
      // The application starts on a long run before the caller waits.
      if (outbox->backlog() >= kWriteAbove) outbox->flush();
      // The link may be dropped by the bus while its calls are in flight.
      if (links_.insert(c).second) dbus_connection_ref(c);
      outboxes_.emplace(c, outbox);
      peerCalls_[{c, serial}] = pending;
      continue;
    }
    // The reply is handled in the batch context, iterated by pump().
    // GDBus takes a floating reference only: ours is given up here.
    GVariant* args = p.args ? g_variant_take_ref(p.args) : nullptr;
    p.args = nullptr;
    g_main_context_push_thread_default(context_);
    g_dbus_connection_call(to.bus, p.dest.c_str(), p.path.c_str(), p.iface, p.method, args,
                           p.replyType ? G_VARIANT_TYPE(p.replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kCallLimitMs, cancel_, &Pipeline::onReply, pending);
    g_main_context_pop_thread_default(context_);
    if (args) g_variant_unref(args);
  }
}

void Pipeline::onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  Pipeline& self = *pending->pipeline;
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  self.finish(pending, v ? Reply(v) : Reply(self.bus_.codeOf(pending->call.dest, err)));
}

void Pipeline::finish(Pending* pending, const Reply& reply) {
  std::unique_ptr<Pending> owned(pending);
  --inFlight_;
  lastProgress_ = g_get_monotonic_time();
  owned->call.done(reply);
  issue();
}

void Pipeline::flush() {
  for (auto& [c, outbox] : outboxes_) outbox->flush();
}

void Pipeline::takeReplies() {
  for (DBusConnection* c : links_) {
    dbus_connection_read_write(c, 0);
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      const std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)> message(m, dbus_message_unref);
      const int type = dbus_message_get_type(m);
      if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) continue;
      // A reply to no call of this pipeline answers one given up on.
      const auto it = peerCalls_.find({c, dbus_message_get_reply_serial(m)});
      if (it == peerCalls_.end()) continue;
      Pending* pending = it->second;
      peerCalls_.erase(it);
      finish(pending, bus_.replyOf(pending->call.dest, m, pending->call.replyType));
    }
    if (dbus_connection_get_is_connected(c)) continue;
    // The application has gone: nothing more will come.
    for (auto it = peerCalls_.lower_bound({c, 0}); it != peerCalls_.end() && it->first.first == c;
         it = peerCalls_.lower_bound({c, 0})) {
      Pending* pending = it->second;
      peerCalls_.erase(it);
      finish(pending, Reply(axerr::kInvalidElement));
    }
  }
}

// Only peer calls are in flight: their sockets are all there is to wait on.
void Pipeline::waitPeers(int timeoutMs) {
  // An application with many calls queued has work for a while: its
  // replies are taken in batches rather than with a wake-up for each,
  // which on shared cores costs the time it needs to answer.
  if (inFlight_ >= kBatchedWakeAbove) std::this_thread::sleep_for(kBatchedWake);
  std::vector<pollfd> fds;
  fds.reserve(links_.size());
  for (DBusConnection* c : links_) {
    int fd = -1;
    if (!dbus_connection_get_socket(c, &fd)) continue;
    // A link whose socket was full has more to send.
    const auto outbox = outboxes_.find(c);
    const bool sending = dbus_connection_has_messages_to_send(c) || (outbox != outboxes_.end() && outbox->second->sending());
    const short out = sending ? POLLOUT : 0;
    fds.push_back({fd, static_cast<short>(POLLIN | out), 0});
  }
  poll(fds.data(), fds.size(), timeoutMs);
}

void Pipeline::waitBus(int timeoutMs) {
  bool sending = false;
  for (DBusConnection* c : links_) {
    const auto outbox = outboxes_.find(c);
    sending = sending || dbus_connection_has_messages_to_send(c) ||
              (outbox != outboxes_.end() && outbox->second->sending());
    if (peerWatches_.count(c)) continue;
    int fd = -1;
    dbus_connection_get_unix_fd(c, &fd);
    // Wakes the loop when the application answers.
    GSource* watch = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    GUnixFDSourceFunc wake = [](int, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; };
    g_source_set_callback(watch, G_SOURCE_FUNC(wake), nullptr, nullptr);
    g_source_attach(watch, context_);
    peerWatches_[c] = watch;
  }
  // Wakes the loop at the deadline if no reply does.
  GSource* wake = g_timeout_source_new(sending ? 1u : static_cast<guint>(timeoutMs));
  g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(wake, context_);
  g_main_context_iteration(context_, TRUE);
  g_source_destroy(wake);
  g_source_unref(wake);
}

// Calls on peer links that will not be answered: answer=false drops them
// unanswered (the pipeline is going away).
void Pipeline::cancelPeerCalls(bool answer) {
  // Their calls not yet written are not sent.
  for (auto& [c, outbox] : outboxes_) outbox->dropUnsent();
  while (!peerCalls_.empty()) {
    Pending* pending = peerCalls_.begin()->second;
    peerCalls_.erase(peerCalls_.begin());
    if (answer) {
      finish(pending, Reply(bus_.codeOfName(pending->call.dest, DBUS_ERROR_TIMEOUT)));
    } else {
      --inFlight_;
      delete pending;
    }
  }
}

bool Pipeline::pump(int64_t waitingSince) {
  issue();
  flush();
  takeReplies();
  flush();
  if (inFlight_ == 0) return !queue_.empty();
  const int64_t left = std::max(lastProgress_, waitingSince) + int64_t{stallMs_} * 1000 - g_get_monotonic_time();
  if (left <= 0) {
    cancelPeerCalls(true);
    g_cancellable_cancel(cancel_);  // the replies come back cancelled at once
    while (inFlight_ > peerCalls_.size()) g_main_context_iteration(context_, TRUE);
    g_object_unref(cancel_);
    cancel_ = g_cancellable_new();
    return true;
  }
  const int ms = static_cast<int>(left / 1000 + 1);
  if (inFlight_ > peerCalls_.size())
    waitBus(ms);
  else
    waitPeers(ms);
  return true;
}

}  // namespace vantor::atspi
