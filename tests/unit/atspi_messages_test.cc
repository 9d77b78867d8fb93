// Messages to and from an application's own connection: GVariant arguments
// written with libdbus and read back, as the application would see them.
#include <gtest/gtest.h>

#include "platform/x11/atspi/dbus.h"

namespace vantor::x11::atspi {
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
}  // namespace vantor::x11::atspi
