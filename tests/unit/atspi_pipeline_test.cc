// The request pipeline and single calls against a scripted application:
// a socket the test serves itself, speaking D-Bus's handshake and
// messages, that answers, holds, closes or answers late as each call's
// path says.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/accessibility.h"
#include "platform/atspi/dbus.h"

namespace vantor::atspi {
namespace {

// An application's own connection, scripted by the path of each call:
// /answer/... is answered with its path, /hold/... never, /close/... closes
// the connection, and /late/... is answered just before the next call is.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    char dir[] = "/tmp/vantor-peer-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string path = dir_ + "/socket";
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener_, 4) != 0) return;
    address_ = "unix:path=" + path;
    if (pipe(stop_) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    if (thread_.joinable()) {
      const char x = 0;
      if (write(stop_[1], &x, 1) != 1) std::abort();
      thread_.join();
    }
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }
  // Calls read so far.
  size_t calls() const { return calls_; }

 private:
  // Waits for fd or the stop; false once stopped.
  bool await(int fd) {
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return !(fds[1].revents & POLLIN);
  }
  void send(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void reply(int fd, DBusMessage* call) {
    DBusMessage* r = dbus_message_new_method_return(call);
    const char* path = dbus_message_get_path(call);
    dbus_message_append_args(r, DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID);
    dbus_message_set_serial(r, serial_++);
    char* bytes = nullptr;
    int size = 0;
    if (dbus_message_marshal(r, &bytes, &size)) send(fd, std::string(bytes, static_cast<size_t>(size)));
    dbus_free(bytes);
    dbus_message_unref(r);
  }
  void run() {
    while (await(listener_)) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      close(fd);
    }
  }
  // One connection: the handshake's lines, then messages.
  void serve(int fd) {
    std::string in;
    bool begun = false;
    DBusMessage* late = nullptr;
    for (char buffer[4096]; await(fd);) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<size_t>(n));
      while (!begun) {
        if (!in.empty() && in[0] == '\0') in.erase(0, 1);  // the credentials byte
        const size_t end = in.find("\r\n");
        if (end == std::string::npos) break;
        const std::string line = in.substr(0, end);
        in.erase(0, end + 2);
        if (line.rfind("AUTH EXTERNAL", 0) == 0)
          send(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
        else if (line.rfind("AUTH", 0) == 0)
          send(fd, "REJECTED EXTERNAL\r\n");
        else if (line == "NEGOTIATE_UNIX_FD")
          send(fd, "AGREE_UNIX_FD\r\n");
        else if (line == "BEGIN")
          begun = true;
        else
          send(fd, "ERROR\r\n");
      }
      while (begun && in.size() >= 16) {
        const int size = dbus_message_demarshal_bytes_needed(in.data(), static_cast<int>(in.size()));
        if (size <= 0 || in.size() < static_cast<size_t>(size)) break;
        DBusMessage* call = dbus_message_demarshal(in.data(), size, nullptr);
        in.erase(0, static_cast<size_t>(size));
        if (!call) return;
        ++calls_;
        const std::string path = dbus_message_get_path(call);
        if (late) {
          reply(fd, late);
          dbus_message_unref(late);
          late = nullptr;
        }
        if (path.rfind("/close/", 0) == 0) {
          dbus_message_unref(call);
          return;
        }
        if (path.rfind("/late/", 0) == 0) {
          late = call;
          continue;
        }
        if (path.rfind("/answer/", 0) == 0) reply(fd, call);
        dbus_message_unref(call);
      }
    }
    if (late) dbus_message_unref(late);
  }

  std::string dir_, address_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<size_t> calls_{0};
  dbus_uint32_t serial_ = 1;
  std::thread thread_;
};

constexpr const char* kPeer = ":1.42";
constexpr int kTimeoutMs = 300;

// Each call of a round and what it must end with: 0, answered with its own
// path; else the error code.
struct Expect {
  std::string path;
  int code;
};
struct Round {
  std::vector<Expect> calls;
  bool newRequest = false;  // a new request begins before the round
};
struct Case {
  const char* name;
  std::vector<Round> rounds;
};

std::vector<Expect> answers(const char* prefix, int count) {
  std::vector<Expect> out;
  for (int i = 0; i < count; ++i) out.push_back({std::string("/answer/") + prefix + std::to_string(i), 0});
  return out;
}

// A scripted application and a bus that reaches it by its own connection.
struct Scripted {
  Scripted() {
    // No desktop's buses: a call with no link to its peer must not find one.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = peer.address().empty() ? nullptr : dbus_connection_open_private(peer.address().c_str(), &err);
    EXPECT_NE(c, nullptr) << (err.message ? err.message : "no socket");
    dbus_error_free(&err);
    if (c) bus.addPeer(kPeer, c);
  }
  ScriptedPeer peer;
  Bus bus;  // after peer: closed first
};

// Many calls in flight at once, each matched to its own reply by serial.
TEST(AtspiPipeline, CallsEndAsThePeerAnswersThem) {
  const Case cases[] = {
      {"answers", {{answers("a", 3)}}},
      {"answers more than can be in flight", {{answers("b", 300)}}},
      {"holds: the deadline fires, and the peer is not asked again in the request",
       {{{{"/answer/c", 0}, {"/hold/c", axerr::kCannotComplete}}},
        {{{"/answer/d", axerr::kCannotComplete}}},
        {{{"/answer/e", 0}}, true}}},
      {"answers late: the reply answers no later call",
       {{{{"/late/f", axerr::kCannotComplete}}}, {answers("g", 3), true}}},
      {"closes mid-call",
       {{{{"/answer/h", 0}, {"/close/h", axerr::kInvalidElement}, {"/answer/i", axerr::kInvalidElement}}},
        {{{"/answer/j", axerr::kInvalidElement}}, true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case on a connection of its own.
    Scripted s;
    for (const Round& round : k.rounds) {
      if (round.newRequest) s.bus.newRequest();
      std::map<std::string, Reply> got;
      {
        Pipeline pipeline(s.bus, 128);
        for (const Expect& e : round.calls)
          pipeline.add({kPeer, e.path, "org.a11y.atspi.Accessible", "GetName", Args(), "(s)", kTimeoutMs,
                        [&got, path = e.path](const Reply& r) { got[path] = r; }});
        const int64_t start = nowUs();
        while (pipeline.pump(start) && nowUs() - start < 10'000'000) {
        }
      }
      ASSERT_EQ(got.size(), round.calls.size()) << "calls left unanswered";
      for (const Expect& e : round.calls) {
        const Reply& r = got[e.path];
        if (e.code == 0) {
          EXPECT_TRUE(r.ok()) << e.path << " failed with " << r.code();
          EXPECT_EQ(replyText(r), e.path) << "the reply of another call";
        } else {
          EXPECT_FALSE(r.ok()) << e.path << " was answered";
          EXPECT_EQ(r.code(), e.code) << e.path;
        }
      }
    }
  }
}

// A call made alone has the same deadline and outcomes.
TEST(AtspiPipeline, CallsMadeAloneEndAsThePeerAnswersThem) {
  Scripted s;
  Bus& bus_ = s.bus;
  ScriptedPeer& peer_ = s.peer;
  EXPECT_EQ(replyText(bus_.call(kPeer, "/answer/1", "i.f", "M", Args(), "(s)", kTimeoutMs)), "/answer/1");
  // The wrong reply type is a failure, not a value.
  EXPECT_EQ(bus_.call(kPeer, "/answer/2", "i.f", "M", Args(), "(u)", kTimeoutMs).code(), axerr::kFailure);
  const int64_t start = nowUs();
  EXPECT_EQ(bus_.call(kPeer, "/hold/3", "i.f", "M", Args(), "(s)", kTimeoutMs).code(), axerr::kCannotComplete);
  EXPECT_GE(nowUs() - start, kTimeoutMs * 1000 * 9 / 10);
  EXPECT_TRUE(bus_.stalled(kPeer));
  const size_t asked = peer_.calls();
  EXPECT_EQ(bus_.call(kPeer, "/answer/4", "i.f", "M", Args(), "(s)", kTimeoutMs).code(), axerr::kCannotComplete);
  EXPECT_EQ(peer_.calls(), asked) << "a stalled peer was asked again in the same request";
  bus_.newRequest();
  EXPECT_EQ(replyText(bus_.call(kPeer, "/answer/5", "i.f", "M", Args(), "(s)", kTimeoutMs)), "/answer/5");
  // A timeout the caller expects (a long list) does not mark the peer.
  EXPECT_EQ(bus_.call(kPeer, "/hold/6", "i.f", "M", Args(), "(s)", kTimeoutMs, false).code(), axerr::kCannotComplete);
  EXPECT_FALSE(bus_.stalled(kPeer));
  EXPECT_EQ(bus_.call(kPeer, "/close/7", "i.f", "M", Args(), "(s)", kTimeoutMs).code(), axerr::kInvalidElement);
  // Gone, and no bus to ask instead.
  EXPECT_EQ(bus_.call(kPeer, "/answer/8", "i.f", "M", Args(), "(s)", kTimeoutMs).code(), axerr::kInvalidElement);
}

// A peer that takes the connection and never says a word (a stopped
// application, a hung bus) costs the caller its deadline, not its life:
// libdbus's own blocking calls wait for authentication without one.
TEST(AtspiPipeline, APeerThatNeverAuthenticatesCostsOneDeadline) {
  char dir[] = "/tmp/vantor-mute-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/socket";
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
  const int mute = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(mute, 4), 0);
  const std::string address = "unix:path=" + path;
  const int64_t start = nowUs();
  EXPECT_EQ(connectToBus(address.c_str(), kTimeoutMs), nullptr);
  const int64_t took = nowUs() - start;
  EXPECT_GE(took, kTimeoutMs * 1000 * 9 / 10);
  EXPECT_LT(took, kTimeoutMs * 1000 * 5);
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  dbus_error_free(&err);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(authenticate(c, kTimeoutMs));
  dbus_connection_close(c);
  dbus_connection_unref(c);
  close(mute);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantor::atspi
