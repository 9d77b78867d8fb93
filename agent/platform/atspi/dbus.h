#pragma once
// Calls to peers on the accessibility bus with a deadline each, and a
// memory of peers that stopped answering.

#include <dbus/dbus.h>
#include <gio/gio.h>

#include <array>
#include <chrono>
#include <optional>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/atspi/bus.h"

namespace vantor::atspi {

// A reply or the accessibility error code that stands for its failure.
// One that came on an application's own connection stays as libdbus read
// it until its GVariant is asked for: the readers below take the common
// replies straight from the message.
class Reply {
 public:
  Reply() = default;
  explicit Reply(int code) : code_(code) {}
  explicit Reply(GVariant* v) : v_(v, g_variant_unref) {}
  // A method return whose signature is the reply type asked for.
  explicit Reply(DBusMessage* m) : m_(dbus_message_ref(m), dbus_message_unref) {}
  bool ok() const { return v_ != nullptr || m_ != nullptr; }
  int code() const { return code_; }
  GVariant* get() const;
  DBusMessage* message() const { return m_.get(); }

 private:
  mutable std::shared_ptr<GVariant> v_;
  std::shared_ptr<DBusMessage> m_;
  int code_ = -25200;
};

// The text of an (s) reply, or of a (v) reply holding one.
std::optional<std::string> replyText(const Reply& r);
// The four numbers of an ((iiii)) reply.
std::optional<std::array<int32_t, 4>> replyQuad(const Reply& r);
// The number of a (u) reply.
std::optional<uint32_t> replyNumber(const Reply& r);

// A method call without destination (for a peer link) carrying args, a
// tuple or null, whose reference (floating or not) is consumed; null when
// D-Bus cannot carry them.
DBusMessage* newMethodCall(const std::string& path, const char* iface, const char* method, GVariant* args);
// A message's arguments as one tuple (a new reference); null when a
// GVariant cannot hold them (a descriptor, a text that is not UTF-8).
GVariant* bodyOf(DBusMessage* m);

// Calls written to an application's socket many at a time: libdbus writes
// each message with a system call of its own, which cost a walk as much
// as the rest of its work on the agent's side. Messages are still made and
// read by libdbus; only their bytes are gathered here. Posted calls take
// serials from the upper half, which libdbus's own calls on the link never
// reach, so replies to both are told apart; before libdbus writes on the
// link itself, drain() hands the socket over at a message boundary.
class Outbox {
 public:
  explicit Outbox(DBusConnection* c) : c_(c) {}
  // Queues a call; false when libdbus cannot give its bytes.
  bool post(DBusMessage* m, dbus_uint32_t* serial);
  // Writes what the socket takes now, never blocking.
  void flush();
  bool sending() const { return sent_ < out_.size(); }
  size_t backlog() const { return out_.size() - sent_; }
  // Writes all that is queued within timeoutMs; false when it could not.
  bool drain(int timeoutMs);
  // Calls not begun are not sent (their replies are no longer awaited);
  // one partly written is finished, so the stream stays whole.
  void dropUnsent();
  // The link closes its connection: nothing more may be written.
  void close();
  // The socket, or -1 when closed.
  int fd() const;

 private:
  // libdbus has authenticated the link and has nothing of its own to write.
  bool ready() const;
  DBusConnection* c_;
  std::string out_;
  size_t sent_ = 0;
  // Where the first message not wholly written starts, and where each
  // such message ends, in out_.
  size_t head_ = 0;
  std::deque<size_t> ends_;
  dbus_uint32_t serial_ = kFirstSerial;
  static constexpr dbus_uint32_t kFirstSerial = 0x80000000u;
};

// An application's own connection. libdbus carries its messages, on the
// calling thread, with no worker thread or main context between a reply
// and its reader; their bodies are read into and written from GVariants
// directly, so replies are GVariants as on the bus.
class PeerLink {
 public:
  explicit PeerLink(DBusConnection* c) : c_(c) {}
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;
  DBusConnection* get() const { return c_; }
  bool connected() const { return dbus_connection_get_is_connected(c_); }
  // A method call ready to send; null when the arguments cannot be sent.
  // args is a GVariant or null whose reference is consumed; a call whose
  // args are a shared (not floating) value, or none, is copied from the
  // one made first.
  DBusMessage* methodCall(const std::string& path, const char* iface, const char* method, GVariant* args);
  const std::shared_ptr<Outbox>& outbox() const { return outbox_; }

 private:
  struct Template {
    std::string iface, method;
    GVariant* args;  // a reference of its own, or null
    DBusMessage* message;
  };
  static constexpr size_t kTemplates = 32;
  DBusConnection* c_;
  std::vector<Template> templates_;
  // Shared with the pipelines that wrote to it, which may outlive the link.
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>(c_);
};

// Where a call to a peer goes: its own connection, else the bus.
struct Route {
  GDBusConnection* bus;
  PeerLink* peer;
};

class Bus {
 public:
  GDBusConnection* connection() { return bus_.a11y(); }
  uint64_t generation() const { return bus_.generation(); }

  // Opens the application's own connection once (AT-SPI's peer-to-peer
  // address, asked of the application over the bus), bounded by
  // timeoutMs: calls to it then skip the bus daemon. Null when the
  // application offers none or it is not of the application's own
  // process; its calls keep going through the bus.
  PeerLink* peer(const std::string& dest, int timeoutMs);
  Route route(const std::string& dest);
  // The reply of a peer's call, or the code of its error; noteStall as in
  // call().
  Reply replyOf(const std::string& dest, DBusMessage* reply, const char* replyType, bool noteStall = true);
  // The code of an error a peer's call ended with.
  int codeOfName(const std::string& dest, const std::string& name, bool noteStall = true);

  // A synchronous call bounded by timeoutMs. A peer that timed out during
  // this request fails at once with -25204 (cannot complete); noteStall
  // false: this call's timeout does not count as one.
  Reply call(const std::string& dest, const std::string& path, const char* iface, const char* method, GVariant* args,
             const char* replyType, int timeoutMs, bool noteStall = true);
  // A synchronous call on the application's own connection whose reply
  // is read as libdbus holds it (a large reply costs much more as a
  // GVariant); null with *code set when there is no link or no reply.
  std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)> callPeer(const std::string& dest, const std::string& path,
                                                                      const char* iface, const char* method,
                                                                      int timeoutMs, bool noteStall, int* code);
  // Translates a failed call; notes a peer that timed out.
  int codeOf(const std::string& dest, GError* err, bool noteStall = true);
  // Whether the peer timed out during this request. One marked in an
  // earlier request is asked once more (the call after this answer goes
  // out), so a peer that answers again is no longer taken for stopped, and
  // one still stopped costs one timeout per request.
  bool stalled(const std::string& dest);
  // A new request begins: every stalled peer is probed again.
  void newRequest() { ++request_; }
  // The application is still making what it was asked for after the call
  // gave up on it (a long list): its calls that time out before then are
  // no sign that it stopped.
  void busyFor(const std::string& dest, std::chrono::milliseconds howLong);

  // Where the replies of batched calls over the bus are handled: one for
  // the bus's life, since GDBus keeps a context of a call alive for a while
  // after its reply.
  GMainContext* batchContext() { return batchContext_.get(); }

  // The process of a bus name, asked of the bus itself (never of the
  // peer); 0 when unknown.
  pid_t pidOf(const std::string& name);

 private:
  A11yBus bus_;
  std::unique_ptr<GMainContext, decltype(&g_main_context_unref)> batchContext_{g_main_context_new(),
                                                                               &g_main_context_unref};
  // The request in which each stalled peer last timed out.
  std::map<std::string, uint64_t> stalledIn_;
  uint64_t request_ = 1;
  std::map<std::string, std::chrono::steady_clock::time_point> busyUntil_;
  void noteStall(const std::string& dest);
  std::map<std::string, pid_t> pids_;
  uint64_t pidsGeneration_ = 0;
  // By unique bus name, which is never reused; null: none offered.
  std::map<std::string, std::unique_ptr<PeerLink>> peers_;
  void forgetOldBus();
};

// One call of a pipeline; args is a GVariant or null whose reference
// (floating or not) the call consumes.
struct Call {
  std::string dest, path;
  const char* iface;
  const char* method;
  GVariant* args;
  const char* replyType;
  int timeoutMs;
  std::function<void(const Reply&)> done;
};

// Many calls in flight at once instead of one waiting for each reply. A
// pipeline lives as long as an observation: its calls are answered while
// the caller pumps it, so the application answers the next calls while the
// caller works on the replies it has. The deadline is on progress, not on
// each call: a busy application answers a long queue slowly but steadily,
// while one that answers nothing for a call's timeoutMs has its calls
// cancelled and counts as timed out. Replies are handled on the calling
// thread. Calls on peer links are matched to their replies by serial, with
// no pending-call object of libdbus (each carries a timer and a ready-made
// error reply), and waited for with poll() alone; the bus's batch context
// is only iterated while a call over the bus is in flight.
class Pipeline {
 public:
  Pipeline(Bus& bus, size_t maxInFlight);
  // Calls not yet answered are dropped unanswered.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  void add(Call call);
  // Takes the replies that have come, else waits for some, at most until
  // the progress deadline counted from the later of the last reply and
  // waitingSince (monotonic µs); false when no call is left.
  bool pump(int64_t waitingSince);

 private:
  struct Pending;
  static void onReply(GObject* source, GAsyncResult* result, gpointer data);
  void finish(Pending* pending, const Reply& reply);
  void issue();
  // Reads what the peer links have received and answers the calls it
  // replies to.
  void takeReplies();
  // Writes the calls posted so far, as far as the sockets take them.
  void flush();
  void waitPeers(int timeoutMs);
  void waitBus(int timeoutMs);
  void cancelPeerCalls(bool answer);
  Bus& bus_;
  const size_t maxInFlight_;
  GMainContext* context_;
  GCancellable* cancel_;
  std::deque<Call> queue_;
  // In flight on peer links, by link and serial.
  std::map<std::pair<DBusConnection*, dbus_uint32_t>, Pending*> peerCalls_;
  std::set<DBusConnection*> links_;
  std::map<DBusConnection*, std::shared_ptr<Outbox>> outboxes_;
  std::map<DBusConnection*, GSource*> peerWatches_;
  size_t inFlight_ = 0;
  int stallMs_ = 0;  // the longest timeout of the calls added
  int64_t lastProgress_ = 0;
  bool closing_ = false;
};

}  // namespace vantor::atspi
