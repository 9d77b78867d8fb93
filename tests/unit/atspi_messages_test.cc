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
