// Messages to and from an application's own connection: GVariant arguments
// written with libdbus and read back, as the application would see them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/atspi/dbus.h"

namespace vantor::atspi {
namespace {

struct RoundTrip {
  const char* name;
  const char* text;  // GVariant text form of the arguments
};

class Messages : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(Messages, ArgumentsReadBackEqual) {
  GVariant* args = g_variant_parse(nullptr, GetParam().text, nullptr, nullptr, nullptr);
  ASSERT_NE(args, nullptr) << GetParam().text;
  g_variant_ref_sink(args);
  DBusMessage* m = newMethodCall("/org/a11y/atspi/accessible/1", "org.a11y.atspi.Accessible", "GetRole", g_variant_ref(args));
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(dbus_message_get_path(m), "/org/a11y/atspi/accessible/1");
  EXPECT_STREQ(dbus_message_get_member(m), "GetRole");
  GVariant* back = bodyOf(m);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(g_variant_equal(back, args)) << g_variant_print(back, TRUE) << " != " << GetParam().text;
  g_variant_unref(back);
  dbus_message_unref(m);
  g_variant_unref(args);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Messages,
    ::testing::Values(RoundTrip{"None", "()"}, RoundTrip{"Number", "(uint32 3,)"},
                      RoundTrip{"Extents", "((int32 -1, -1, 20, 30),)"},
                      RoundTrip{"Strings", "('org.a11y.atspi.Value', 'CurrentValue')"},
                      RoundTrip{"VariantDouble", "('org.a11y.atspi.Value', 'CurrentValue', <0.5>)"},
                      RoundTrip{"NestedVariant", "(<<'x'>>,)"},
                      RoundTrip{"Unicode", "('naïve 日本 \U0001F600',)"},
                      RoundTrip{"EmptyArrays", "(@as [], @a{sv} {}, @a(so) [])"},
                      RoundTrip{"Dictionary", "({'Name': <'OK'>, 'ChildCount': <int32 2>},)"},
                      RoundTrip{"References", "([(':1.5', objectpath '/org/a11y/atspi/accessible/root')],)"},
                      RoundTrip{"Everything", "(true, byte 7, int16 -2, uint16 2, int64 -5, uint64 5, signature 'a(so)')"},
                      RoundTrip{"MatchRule",
                                "(([int32 4096, 0], 0, @a{ss} {}, 0, @ai [], 0, @as [], 0, false), uint32 0, 1, true)"},
                      RoundTrip{"CacheItem",
                                "([((':1.5', objectpath '/a/1'), (':1.5', objectpath '/r'), (':1.5', objectpath '/p'),"
                                " 0, 2, ['org.a11y.atspi.Accessible'], 'Label', uint32 29, '', [uint32 1, 0])],)"}),
    [](const ::testing::TestParamInfo<RoundTrip>& p) { return std::string(p.param.name); });

// The readers of common replies give the same from a message as libdbus
// holds it as from the reply's GVariant, and nothing for another shape.
struct Read {
  const char* text;  // GVariant text form of the reply
  std::optional<std::string> text_;
  std::optional<std::array<int32_t, 4>> quad;
  std::optional<uint32_t> number;
};

TEST(Messages, RepliesReadAlikeFromMessagesAndVariants) {
  const Read reads[] = {
      {"('naïve 😀',)", "naïve 😀", std::nullopt, std::nullopt},
      {"(<'id-1'>,)", "id-1", std::nullopt, std::nullopt},
      {"(<0.5>,)", std::nullopt, std::nullopt, std::nullopt},
      {"((int32 -1, -1, 20, 30),)", std::nullopt, std::array<int32_t, 4>{-1, -1, 20, 30}, std::nullopt},
      {"((int32 1, 2, 3),)", std::nullopt, std::nullopt, std::nullopt},
      {"((uint32 1, 2, 3, 4),)", std::nullopt, std::nullopt, std::nullopt},
      {"(uint32 29,)", std::nullopt, std::nullopt, 29u},
      {"(int32 29,)", std::nullopt, std::nullopt, std::nullopt},
      {"()", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Read& read : reads) {
    GVariant* args = g_variant_parse(nullptr, read.text, nullptr, nullptr, nullptr);
    ASSERT_NE(args, nullptr) << read.text;
    g_variant_ref_sink(args);
    DBusMessage* m = newMethodCall("/a", "i.f", "M", g_variant_ref(args));
    ASSERT_NE(m, nullptr) << read.text;
    for (const Reply& r : {Reply(m), Reply(g_variant_ref(args))}) {
      const char* from = r.message() ? "message" : "variant";
      EXPECT_EQ(replyText(r), read.text_) << read.text << " from the " << from;
      EXPECT_EQ(replyQuad(r), read.quad) << read.text << " from the " << from;
      EXPECT_EQ(replyNumber(r), read.number) << read.text << " from the " << from;
    }
    // The GVariant of a message's reply is the reply as it was written.
    const Reply fromMessage(m);
    GVariant* back = fromMessage.get();
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(g_variant_equal(back, args)) << read.text;
    dbus_message_unref(m);
    g_variant_unref(args);
  }
  // A failed call reads as nothing.
  EXPECT_EQ(replyText(Reply(-25204)), std::nullopt);
  EXPECT_EQ(replyQuad(Reply(-25204)), std::nullopt);
}

// Calls whose arguments are shared values (or none) are copied from the
// first one made: each copy carries its own path and its own arguments.
TEST(Messages, CopiedCallsCarryTheirOwnPathAndArguments) {
  DBusError err;
  dbus_error_init(&err);
  DBusServer* server = dbus_server_listen("unix:tmpdir=/tmp", &err);
  ASSERT_NE(server, nullptr) << (err.message ? err.message : "");
  char* address = dbus_server_get_address(server);
  DBusConnection* c = dbus_connection_open_private(address, &err);
  dbus_free(address);
  ASSERT_NE(c, nullptr) << (err.message ? err.message : "");
  {
    PeerLink link(c);
    auto parse = [](const char* text) { return g_variant_ref_sink(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr)); };
    GVariant* id = parse("('org.a11y.atspi.Accessible', 'AccessibleId')");
    GVariant* value = parse("('org.a11y.atspi.Value', 'CurrentValue')");
    GVariant* none = parse("()");
    GVariant* property = parse("('i.f', 'P')");
    struct Case {
      const char* path;
      const char* method;
      GVariant* args;  // shared, or floating
      GVariant* expected;
    };
    const Case cases[] = {
        {"/a/1", "Get", id, id},         {"/a/2", "Get", id, id},       {"/a/3", "Get", value, value},
        {"/a/4", "Get", id, id},         {"/a/5", "GetRole", nullptr, none},
        {"/a/6", "GetRole", nullptr, none}, {"/a/7", "Get", nullptr, none},
        {"/a/8", "Get", g_variant_new("(ss)", "i.f", "P"), property},
    };
    for (const Case& k : cases) {
      const bool floating = k.args && g_variant_is_floating(k.args);
      DBusMessage* m = link.methodCall(k.path, "i.f", k.method, k.args && !floating ? g_variant_ref(k.args) : k.args);
      ASSERT_NE(m, nullptr) << k.path;
      EXPECT_STREQ(dbus_message_get_path(m), k.path);
      EXPECT_STREQ(dbus_message_get_interface(m), "i.f");
      EXPECT_STREQ(dbus_message_get_member(m), k.method);
      GVariant* body = bodyOf(m);
      ASSERT_NE(body, nullptr);
      EXPECT_TRUE(g_variant_equal(body, k.expected)) << k.path << " " << g_variant_print(body, TRUE);
      g_variant_unref(body);
      dbus_message_unref(m);
    }
    EXPECT_EQ(link.methodCall("not a path", "i.f", "Get", g_variant_ref(id)), nullptr);
    for (GVariant* v : {id, value, none, property}) g_variant_unref(v);
  }
  dbus_server_disconnect(server);
  dbus_server_unref(server);
}

TEST(Messages, WhatDBusCannotCarryIsRefused) {
  // Maybe types have no D-Bus form; an empty structure is none either.
  for (const char* text : {"(@mi nothing,)", "(@mi 3,)", "((),)"}) {
    GVariant* args = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
    ASSERT_NE(args, nullptr) << text;
    EXPECT_EQ(newMethodCall("/a", "i.f", "M", args), nullptr) << text;
  }
  EXPECT_EQ(newMethodCall("not a path", "i.f", "M", nullptr), nullptr);
}

}  // namespace
}  // namespace vantor::atspi

namespace vantor::atspi {
namespace {

// An application's end of its own connection, on threads of its own:
// answers every call with the call's path. While held, it reads nothing,
// so the caller's socket fills.
class EchoPeer {
 public:
  EchoPeer() {
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { run(); });
    changed_.wait(lock, [this] { return !address_.empty(); });
  }
  ~EchoPeer() {
    release();
    g_main_loop_quit(loop_);
    thread_.join();
  }
  const std::string& address() const { return address_; }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  size_t calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    gchar* guid = g_dbus_generate_guid();
    GDBusServer* server =
        g_dbus_server_new_sync("unix:tmpdir=/tmp", G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, nullptr);
    g_free(guid);
    g_signal_connect(server, "new-connection", G_CALLBACK(+[](GDBusServer*, GDBusConnection* c, gpointer self) {
                       g_object_ref(c);
                       static_cast<EchoPeer*>(self)->connections_.push_back(c);
                       g_dbus_connection_add_filter(c, &EchoPeer::filter, self, nullptr);
                       return TRUE;
                     }),
                     this);
    g_dbus_server_start(server);
    {
      std::lock_guard lock(mutex_);
      address_ = g_dbus_server_get_client_address(server);
      changed_.notify_all();
    }
    g_main_loop_run(loop_);
    g_dbus_server_stop(server);
    for (GDBusConnection* c : connections_) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_object_unref(server);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // On GDBus's reading thread: while it waits, nothing more is read.
  static GDBusMessage* filter(GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer data) {
    auto* self = static_cast<EchoPeer*>(data);
    if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return m;
    {
      std::unique_lock lock(self->mutex_);
      self->changed_.wait(lock, [self] { return !self->held_; });
      ++self->calls_;
    }
    GDBusMessage* reply = g_dbus_message_new_method_reply(m);
    g_dbus_message_set_body(reply, g_variant_new("(s)", g_dbus_message_get_path(m)));
    g_dbus_connection_send_message(c, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(m);
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string address_;
  bool held_ = false;
  size_t calls_ = 0;
  std::vector<GDBusConnection*> connections_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Replies read from a link until count have come or 10 s have passed:
// the path each one answers with, by the serial it replies to.
std::map<dbus_uint32_t, std::string> repliesOf(DBusConnection* c, size_t count) {
  std::map<dbus_uint32_t, std::string> out;
  const int64_t deadline = g_get_monotonic_time() + 10'000'000;
  while (out.size() < count && g_get_monotonic_time() < deadline && dbus_connection_read_write(c, 100)) {
    while (DBusMessage* m = dbus_connection_pop_message(c)) {
      const char* path = nullptr;
      if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
          dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID))
        out[dbus_message_get_reply_serial(m)] = path;
      dbus_message_unref(m);
    }
  }
  return out;
}

// Calls written many at a time reach the application whole and in order,
// whether the socket takes them at once or a little at a time, whether the
// ones not yet begun are dropped, and with libdbus's own calls between them.
TEST(Outbox, CallsArriveWholeAndRepliesMatchTheirSerials) {
  EchoPeer peer;
  struct Case {
    const char* name;
    bool full;  // the application reads nothing until the calls are posted
    bool drop;  // then the calls not begun are dropped
  };
  for (const Case& k : {Case{"socket free", false, false}, Case{"socket full", true, false},
                        Case{"socket full, calls dropped", true, true}}) {
    SCOPED_TRACE(k.name);
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* c = dbus_connection_open_private(peer.address().c_str(), &err);
    ASSERT_NE(c, nullptr) << (err.message ? err.message : "");
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // A small buffer, so that a full socket takes part of a message.
    int fd = -1;
    ASSERT_TRUE(dbus_connection_get_socket(c, &fd));
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const size_t before = peer.calls();
    {
      PeerLink link(c);
      Outbox& out = *link.outbox();
      if (k.full) peer.hold();
      constexpr size_t kCalls = 3000;
      // Messages of many sizes, none a multiple of another's, so that a
      // full socket stops in the middle of one.
      GVariant* args = g_variant_ref_sink(g_variant_new("(s)", std::string(997, 'a').c_str()));
      std::map<dbus_uint32_t, std::string> posted;
      for (size_t i = 0; i < kCalls; ++i) {
        const std::string path = "/org/a11y/atspi/accessible/" + std::string(i % 13, 'x') + std::to_string(i);
        DBusMessage* m = link.methodCall(path, "org.a11y.atspi.Text", "GetText", g_variant_ref(args));
        ASSERT_NE(m, nullptr);
        dbus_uint32_t serial = 0;
        ASSERT_TRUE(out.post(m, &serial));
        dbus_message_unref(m);
        EXPECT_GE(serial, 0x80000000u);
        EXPECT_TRUE(posted.emplace(serial, path).second) << "serial used twice: " << serial;
        if (i % 100 == 0) out.flush();
      }
      out.flush();
      if (k.full) {
        EXPECT_TRUE(out.sending()) << "the socket took every call: the case shows nothing";
      }
      g_variant_unref(args);
      if (k.drop) {
        out.dropUnsent();
        EXPECT_TRUE(out.sending()) << "no call was partly written: the case shows nothing";
      }
      peer.release();
      ASSERT_TRUE(out.drain(10000));

      // libdbus's own call after them: its serial is its own, and it is
      // answered only if the stream stayed whole.
      DBusMessage* m = link.methodCall("/sync", "org.a11y.atspi.Accessible", "GetRole", nullptr);
      DBusMessage* answer = dbus_connection_send_with_reply_and_block(c, m, 10000, &err);
      dbus_message_unref(m);
      ASSERT_NE(answer, nullptr) << (err.message ? err.message : "");
      const char* path = nullptr;
      EXPECT_TRUE(dbus_message_get_args(answer, nullptr, DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID));
      EXPECT_STREQ(path, "/sync");
      EXPECT_LT(dbus_message_get_reply_serial(answer), 0x80000000u);
      dbus_message_unref(answer);

      const size_t sent = peer.calls() - before - 1;
      const std::map<dbus_uint32_t, std::string> replies = repliesOf(c, sent);
      EXPECT_EQ(replies.size(), sent);
      if (k.drop) {
        EXPECT_LT(sent, kCalls);
      } else {
        EXPECT_EQ(sent, kCalls);
      }
      // The calls sent are the first ones posted, each answered once with
      // its own path.
      size_t i = 0;
      for (const auto& [serial, callPath] : posted) {
        if (i++ >= sent) break;
        const auto it = replies.find(serial);
        ASSERT_NE(it, replies.end()) << "no reply to " << callPath;
        EXPECT_EQ(it->second, callPath);
      }
    }
  }
}

}  // namespace
}  // namespace vantor::atspi
