#pragma once
// Calls to peers on the accessibility bus, all through libdbus on the
// calling thread: the bus and each application's own connection alike.
// Each call has a deadline, and peers that stopped answering are
// remembered for the request.

#include <dbus/dbus.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/atspi/bus.h"
#include "platform/atspi/message.h"

namespace vantor::atspi {

// Monotonic microseconds.
int64_t nowUs();

// One connection: the accessibility bus, or an application's own. libdbus
// carries its messages on the calling thread, the connection's one
// writer, with no worker thread or main context between a reply and its
// reader.
class Link {
 public:
  // owned: closed with the link (an application's own connection).
  Link(DBusConnection* c, bool owned) : c_(c), owned_(owned) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  DBusConnection* get() const { return c_; }
  bool connected() const { return dbus_connection_get_is_connected(c_); }
  // A call ready to send; null as in newMethodCall. A call whose arguments
  // are plain values is copied from the one made first.
  Message methodCall(const std::string& dest, const std::string& path, const char* iface, const char* method,
                     const Args& args);

 private:
  struct Template {
    std::string iface, method;
    Args args;
    Message message;
  };
  static constexpr size_t kTemplates = 32;
  DBusConnection* c_;
  const bool owned_;
  std::vector<Template> templates_;
};

class Bus {
 public:
  // The accessibility bus's link, null when it is not running.
  Link* connection();
  uint64_t generation() const { return bus_.generation(); }

  // Opens the application's own connection once (AT-SPI's peer-to-peer
  // address, asked of the application over the bus), bounded by
  // timeoutMs: calls to it then skip the bus daemon. Null when the
  // application offers none or it is not of the application's own
  // process; its calls keep going through the bus.
  Link* peer(const std::string& dest, int timeoutMs);
  // A connection opened elsewhere that serves dest from now on (a scripted
  // application in tests).
  void addPeer(const std::string& dest, DBusConnection* c);
  // Where a call to dest goes: its own connection, else the bus (null
  // when there is none).
  struct Route {
    Link* link;
    bool viaBus;
  };
  Route route(const std::string& dest);
  // The reply of a call, or the code of its error; noteStall as in call().
  // replyType is the reply's signature in parentheses, as "(a(so))"; null
  // takes any.
  Reply replyOf(const std::string& dest, DBusMessage* reply, const char* replyType, bool noteStall = true);
  // The code of an error a call ended with.
  int codeOfName(const std::string& dest, const std::string& name, bool noteStall = true);

  // A synchronous call bounded by timeoutMs. A peer that timed out during
  // this request fails at once with -25204 (cannot complete); noteStall
  // false: this call's timeout does not count as one.
  Reply call(const std::string& dest, const std::string& path, const char* iface, const char* method,
             const Args& args, const char* replyType, int timeoutMs, bool noteStall = true);
  // A synchronous call on the application's own connection only; the
  // reply as libdbus holds it, null with *code set when there is no link
  // or no reply.
  Message callPeer(const std::string& dest, const std::string& path, const char* iface, const char* method,
                   int timeoutMs, bool noteStall, int* code);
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

  // The process of a bus name, asked of the bus itself (never of the
  // peer); 0 when unknown.
  pid_t pidOf(const std::string& name);

 private:
  A11yBus bus_;
  std::unique_ptr<Link> busLink_;  // wraps bus_'s connection of busGeneration_
  uint64_t busGeneration_ = 0;
  // The request in which each stalled peer last timed out.
  std::map<std::string, uint64_t> stalledIn_;
  uint64_t request_ = 1;
  std::map<std::string, std::chrono::steady_clock::time_point> busyUntil_;
  void noteStall(const std::string& dest);
  std::map<std::string, pid_t> pids_;
  uint64_t pidsGeneration_ = 0;
  // By unique bus name, which is never reused; null: none offered.
  std::map<std::string, std::unique_ptr<Link>> peers_;
  void forgetOldBus();
};

// One call of a pipeline.
struct Call {
  std::string dest, path;
  const char* iface;
  const char* method;
  Args args;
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
// cancelled and counts as timed out. Calls are sent with
// dbus_connection_send and matched to their replies by serial (a
// connection never reuses one, so a reply that comes after its call was
// given up on answers nothing); waits are poll() on the connections'
// sockets. Replies are handled on the calling thread.
class Pipeline {
 public:
  Pipeline(Bus& bus, size_t maxInFlight);
  // Calls not yet answered are dropped unanswered.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  // Sent at the next pump, or at once when a run of calls has gathered.
  void add(Call call);
  // Sends what is queued and takes the replies that have come, else waits
  // for some, at most until the progress deadline counted from the later
  // of the last reply and waitingSince (nowUs()); false when no call is
  // left.
  bool pump(int64_t waitingSince);

 private:
  struct Pending {
    Call call;
  };
  void finish(std::unique_ptr<Pending> pending, const Reply& reply);
  void issue();
  // Reads what the connections have received and answers the calls their
  // replies are for.
  void takeReplies();
  void wait(int timeoutMs);
  void cancelCalls(bool answer);
  Bus& bus_;
  const size_t maxInFlight_;
  std::deque<Call> queue_;
  // In flight, by connection and serial.
  std::map<std::pair<DBusConnection*, dbus_uint32_t>, std::unique_ptr<Pending>> calls_;
  // Kept referenced: the bus may drop a link while its calls are in flight.
  std::set<DBusConnection*> links_;
  int stallMs_ = 0;  // the longest timeout of the calls added
  int64_t lastProgress_ = 0;
  bool closing_ = false;
};

}  // namespace vantor::atspi
