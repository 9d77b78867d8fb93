// Messages to and from applications: arguments written with libdbus and
// read back as the application would see them, and the readers of the
// replies AT-SPI gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/atspi/dbus.h"
#include "platform/atspi/message.h"

namespace vantor::atspi {
namespace {

// A message's body as text: each value's D-Bus type code and value.
void print(DBusMessageIter* it, std::ostream& out) {
  for (int type, first = 1; (type = dbus_message_iter_get_arg_type(it)) != DBUS_TYPE_INVALID;
       dbus_message_iter_next(it), first = 0) {
    if (!first) out << ' ';
    if (dbus_type_is_container(type)) {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      out << static_cast<char>(type) << '[';
      print(&sub, out);
      out << ']';
      continue;
    }
    DBusBasicValue v{};
    dbus_message_iter_get_basic(it, &v);
    out << static_cast<char>(type) << ':';
    switch (type) {
      case DBUS_TYPE_STRING:
      case DBUS_TYPE_OBJECT_PATH: out << v.str; break;
      case DBUS_TYPE_UINT32: out << v.u32; break;
      case DBUS_TYPE_INT32: out << v.i32; break;
      case DBUS_TYPE_BOOLEAN: out << (v.bool_val ? "true" : "false"); break;
      case DBUS_TYPE_DOUBLE: out << v.dbl; break;
      default: out << '?';
    }
  }
}

std::string bodyText(DBusMessage* m) {
  std::ostringstream out;
  DBusMessageIter it;
  if (dbus_message_iter_init(m, &it)) print(&it, out);
  return out.str();
}

// Collection.GetMatches's rule, as the service writes it.
bool writeRule(DBusMessageIter* it) {
  DBusMessageIter rule, sub;
  const dbus_int32_t word = 4096, all = 0;
  const dbus_bool_t no = FALSE;
  return dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &rule) &&
         dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &sub) &&
         dbus_message_iter_append_basic(&sub, DBUS_TYPE_INT32, &word) &&
         dbus_message_iter_close_container(&rule, &sub) &&
         dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &all) &&
         dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &no) && dbus_message_iter_close_container(it, &rule);
}

struct Written {
  const char* name;
  Args args;
  const char* signature;
  const char* body;
};

TEST(AtspiMessages, ArgumentsReadBackAsWritten) {
  const Written table[] = {
      {"None", Args(), "", ""},
      {"Number", Args().u(3), "u", "u:3"},
      {"Point", Args().i(-1).i(20).u(0), "iiu", "i:-1 i:20 u:0"},
      {"Property", Args().s("org.a11y.atspi.Value").s("CurrentValue"), "ss",
       "s:org.a11y.atspi.Value s:CurrentValue"},
      {"SetDouble", Args().s("org.a11y.atspi.Value").s("CurrentValue").v(0.5), "ssv",
       "s:org.a11y.atspi.Value s:CurrentValue v[d:0.5]"},
      {"SetBoolean", Args().s("org.a11y.Status").s("IsEnabled").v(true), "ssv",
       "s:org.a11y.Status s:IsEnabled v[b:true]"},
      {"Unicode", Args().s("naïve 日本 \U0001F600"), "s", "s:naïve 日本 \U0001F600"},
      {"Flag", Args().b(false), "b", "b:false"},
      {"Custom", Args().u(7).custom(writeRule), "u(aiib)", "u:7 r[a[i:4096] i:0 b:false]"},
  };
  for (const Written& w : table) {
    SCOPED_TRACE(w.name);
    const Message m = newMethodCall(":1.5", "/org/a11y/atspi/accessible/1", "org.a11y.atspi.Accessible", "M", w.args);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(dbus_message_get_destination(m.get()), ":1.5");
    EXPECT_STREQ(dbus_message_get_path(m.get()), "/org/a11y/atspi/accessible/1");
    EXPECT_STREQ(dbus_message_get_signature(m.get()), w.signature);
    EXPECT_EQ(bodyText(m.get()), w.body);
  }
  // Plain values compare by what they write; a custom writer never equals.
  EXPECT_TRUE(Args().s("a").u(1) == Args().s("a").u(1));
  EXPECT_FALSE(Args().s("a").u(1) == Args().s("a").u(2));
  EXPECT_FALSE(Args().i(1) == Args().u(1));
  EXPECT_FALSE(Args().custom(writeRule) == Args().custom(writeRule));
}

TEST(AtspiMessages, WhatDBusCannotCarryIsRefused) {
  // libdbus would end the process on these: they never reach it.
  EXPECT_EQ(newMethodCall("", "/a", "i.f", "M", Args().s("bad \xff text")), nullptr);
  EXPECT_EQ(newMethodCall("", "/a", "i.f", "M", Args().s(std::string("nul\0inside", 10))), nullptr);
  EXPECT_EQ(newMethodCall("", "not a path", "i.f", "M", Args()), nullptr);
  EXPECT_EQ(newMethodCall("", "/a/", "i.f", "M", Args()), nullptr);
  EXPECT_EQ(newMethodCall("not a name!", "/a", "i.f", "M", Args()), nullptr);
  EXPECT_EQ(newMethodCall("", "/a", "i.f", "M", Args().custom([](DBusMessageIter*) { return false; })), nullptr);
}

// A reply whose body is written by w.
Reply replyOf(const std::function<bool(DBusMessageIter*)>& w) {
  const Message m = newMethodCall("", "/a", "i.f", "M", Args().custom(w));
  EXPECT_NE(m, nullptr);
  return m ? Reply(m.get()) : Reply(-25200);
}

bool text(DBusMessageIter* it, const char* s, int type = DBUS_TYPE_STRING) {
  return dbus_message_iter_append_basic(it, type, &s);
}
template <typename T>
bool basic(DBusMessageIter* it, int type, T v) {
  return dbus_message_iter_append_basic(it, type, &v);
}
bool container(DBusMessageIter* it, int type, const char* signature,
               const std::function<bool(DBusMessageIter*)>& inside) {
  DBusMessageIter sub;
  return dbus_message_iter_open_container(it, type, signature, &sub) && inside(&sub) &&
         dbus_message_iter_close_container(it, &sub);
}
bool reference(DBusMessageIter* it, const char* bus, const char* path) {
  return container(it, DBUS_TYPE_STRUCT, nullptr,
                   [&](DBusMessageIter* s) { return text(s, bus) && text(s, path, DBUS_TYPE_OBJECT_PATH); });
}

// Each reader takes the shape it is for, inside a variant as well, and
// nothing else.
TEST(AtspiMessages, RepliesReadOnlyTheirOwnShape) {
  const Reply label = replyOf([](DBusMessageIter* it) { return text(it, "naïve 😀"); });
  const Reply variantText = replyOf(
      [](DBusMessageIter* it) { return container(it, DBUS_TYPE_VARIANT, "s", [](auto* v) { return text(v, "id-1"); }); });
  const Reply variantDouble = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_VARIANT, "d", [](auto* v) { return basic(v, DBUS_TYPE_DOUBLE, 0.5); });
  });
  const Reply variantInt = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_VARIANT, "i", [](auto* v) { return basic<dbus_int32_t>(v, DBUS_TYPE_INT32, 7); });
  });
  auto quadOf = [](int type, int count) {
    return replyOf([=](DBusMessageIter* it) {
      return container(it, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter* s) {
        bool ok = true;
        for (int i = 0; i < count; ++i) ok = ok && basic<dbus_int32_t>(s, type, i == 0 ? -1 : 10 * i);
        return ok;
      });
    });
  };
  const Reply quad = quadOf(DBUS_TYPE_INT32, 4), triple = quadOf(DBUS_TYPE_INT32, 3),
              unsignedQuad = quadOf(DBUS_TYPE_UINT32, 4), five = quadOf(DBUS_TYPE_INT32, 5);
  const Reply number = replyOf([](DBusMessageIter* it) { return basic<dbus_uint32_t>(it, DBUS_TYPE_UINT32, 29); });
  const Reply signedNumber = replyOf([](DBusMessageIter* it) { return basic<dbus_int32_t>(it, DBUS_TYPE_INT32, 29); });
  const Reply done = replyOf([](DBusMessageIter* it) { return basic<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, TRUE); });
  const Reply empty = replyOf([](DBusMessageIter*) { return true; });
  const Reply states = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_ARRAY, "u", [](DBusMessageIter* a) {
      return basic<dbus_uint32_t>(a, DBUS_TYPE_UINT32, 0x4000u) && basic<dbus_uint32_t>(a, DBUS_TYPE_UINT32, 2u) &&
             basic<dbus_uint32_t>(a, DBUS_TYPE_UINT32, 0xffffffffu);
    });
  });
  const Reply texts = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_ARRAY, "s", [](DBusMessageIter* a) { return text(a, "a") && text(a, "b"); });
  });
  const Reply noTexts =
      replyOf([](DBusMessageIter* it) { return container(it, DBUS_TYPE_ARRAY, "s", [](auto*) { return true; }); });
  const Reply ref = replyOf([](DBusMessageIter* it) { return reference(it, ":1.5", "/a/1"); });
  const Reply variantRef = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_VARIANT, "(so)", [](auto* v) { return reference(v, ":1.6", "/a/2"); });
  });
  const Reply refs = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_ARRAY, "(so)", [](DBusMessageIter* a) {
      return reference(a, ":1.5", "/a/1") && reference(a, ":1.5", "/org/a11y/atspi/accessible/root");
    });
  });
  const Reply actions = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_ARRAY, "(sss)", [](DBusMessageIter* a) {
      auto action = [&](const char* name) {
        return container(a, DBUS_TYPE_STRUCT, nullptr,
                         [&](DBusMessageIter* s) { return text(s, name) && text(s, "") && text(s, "<Alt>p"); });
      };
      return action("click") && action(";;");
    });
  });
  const Reply attributes = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_ARRAY, "{ss}", [](DBusMessageIter* a) {
      return container(a, DBUS_TYPE_DICT_ENTRY, nullptr,
                       [](auto* e) { return text(e, "placeholder-text") && text(e, "Search"); });
    });
  });
  const Reply properties = replyOf([](DBusMessageIter* it) {
    return container(it, DBUS_TYPE_ARRAY, "{sv}", [](DBusMessageIter* a) {
      return container(a, DBUS_TYPE_DICT_ENTRY, nullptr,
                       [](auto* e) {
                         return text(e, "Name") &&
                                container(e, DBUS_TYPE_VARIANT, "s", [](auto* v) { return text(v, "OK"); });
                       }) &&
             container(a, DBUS_TYPE_DICT_ENTRY, nullptr, [](auto* e) {
               return text(e, "ChildCount") && container(e, DBUS_TYPE_VARIANT, "i", [](auto* v) {
                        return basic<dbus_int32_t>(v, DBUS_TYPE_INT32, 2);
                      });
             }) &&
             container(a, DBUS_TYPE_DICT_ENTRY, nullptr, [](auto* e) {
               return text(e, "Odd") && container(e, DBUS_TYPE_VARIANT, "ay", [](auto* v) {
                        return container(v, DBUS_TYPE_ARRAY, "y", [](auto*) { return true; });
                      });
             });
    });
  });
  const Reply failed(-25204);
  const Reply all[] = {label, variantText, variantDouble, variantInt, quad,    triple,  unsignedQuad, five,
                       number, signedNumber, done,        empty,      states,  texts,   noTexts,      ref,
                       variantRef, refs,     actions,     attributes, properties, failed};

  // Each reader, and the replies it reads.
  auto only = [&](const char* reader, auto read, std::initializer_list<const Reply*> accepted) {
    for (const Reply& r : all) {
      const bool expected = std::any_of(accepted.begin(), accepted.end(),
                                        [&](const Reply* a) { return a->ok() && a->message() == r.message(); });
      EXPECT_EQ(read(r).has_value(), expected)
          << reader << " on the reply " << (&r - all) << (r.ok() ? std::string(" ") + dbus_message_get_signature(r.message()) : "");
    }
  };
  only("replyText", replyText, {&label, &variantText});
  only("replyQuad", replyQuad, {&quad});
  only("replyNumber", replyNumber, {&number});
  only("replyInt", replyInt, {&signedNumber, &variantInt});
  only("replyDouble", replyDouble, {&variantDouble});
  only("replyBool", replyBool, {&done});
  only("replyStates", replyStates, {&states});
  only("replyTexts", replyTexts, {&texts, &noTexts});
  only("replyReference", replyReference, {&ref, &variantRef});
  only("replyReferences", replyReferences, {&refs});
  only("replyFirstTexts", replyFirstTexts, {&actions});
  only("replyDictionary", replyDictionary, {&attributes, &properties});

  EXPECT_EQ(replyText(label), "naïve 😀");
  EXPECT_EQ(replyText(variantText), "id-1");
  EXPECT_EQ(replyDouble(variantDouble), 0.5);
  EXPECT_EQ(replyInt(variantInt), 7);
  EXPECT_EQ(replyQuad(quad), (std::array<int32_t, 4>{-1, 10, 20, 30}));
  EXPECT_EQ(replyNumber(number), 29u);
  EXPECT_EQ(replyBool(done), true);
  // The first two words are the states; a third is not.
  EXPECT_EQ(replyStates(states), 0x4000u | (uint64_t{2} << 32));
  EXPECT_EQ(replyTexts(texts), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(replyReference(variantRef), (Reference{":1.6", "/a/2"}));
  EXPECT_EQ(replyReferences(refs),
            (std::vector<Reference>{{":1.5", "/a/1"}, {":1.5", "/org/a11y/atspi/accessible/root"}}));
  EXPECT_EQ(replyFirstTexts(actions), (std::vector<std::string>{"click", ";;"}));
  const auto dict = replyDictionary(properties);
  ASSERT_TRUE(dict);
  EXPECT_EQ(std::get<std::string>(dict->at("Name")), "OK");
  EXPECT_EQ(std::get<int32_t>(dict->at("ChildCount")), 2);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(dict->at("Odd")));
  EXPECT_EQ(std::get<std::string>(replyDictionary(attributes)->at("placeholder-text")), "Search");

  // A reply type is the signature in parentheses.
  EXPECT_TRUE(replyHasType(quad.message(), "((iiii))"));
  EXPECT_FALSE(replyHasType(triple.message(), "((iiii))"));
  EXPECT_TRUE(replyHasType(empty.message(), "()"));
  EXPECT_TRUE(replyHasType(empty.message(), nullptr));
  EXPECT_FALSE(replyHasType(label.message(), "s"));
}

// Calls whose arguments are plain values are copied from the first one
// made: each copy carries its own path, destination and arguments.
TEST(AtspiMessages, CopiedCallsCarryTheirOwnPathAndArguments) {
  DBusError err;
  dbus_error_init(&err);
  DBusServer* server = dbus_server_listen("unix:tmpdir=/tmp", &err);
  ASSERT_NE(server, nullptr) << (err.message ? err.message : "");
  char* address = dbus_server_get_address(server);
  DBusConnection* c = dbus_connection_open_private(address, &err);
  dbus_free(address);
  ASSERT_NE(c, nullptr) << (err.message ? err.message : "");
  {
    Link link(c, true);
    const Args id = Args().s("org.a11y.atspi.Accessible").s("AccessibleId");
    const Args value = Args().s("org.a11y.atspi.Value").s("CurrentValue");
    struct Case {
      const char* dest;
      const char* path;
      const char* method;
      Args args;
      const char* body;
    };
    const Case cases[] = {
        {"", "/a/1", "Get", id, "s:org.a11y.atspi.Accessible s:AccessibleId"},
        {"", "/a/2", "Get", id, "s:org.a11y.atspi.Accessible s:AccessibleId"},
        {"", "/a/3", "Get", value, "s:org.a11y.atspi.Value s:CurrentValue"},
        {":1.7", "/a/4", "Get", id, "s:org.a11y.atspi.Accessible s:AccessibleId"},
        {"", "/a/5", "GetRole", Args(), ""},
        {"", "/a/6", "GetRole", Args(), ""},
        {"", "/a/7", "Get", Args(), ""},
        {"", "/a/8", "Get", Args().u(1).custom(writeRule), "u:1 r[a[i:4096] i:0 b:false]"},
        {"", "/a/9", "Get", Args().u(1), "u:1"},
        {"", "/a/10", "Get", id, "s:org.a11y.atspi.Accessible s:AccessibleId"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.path);
      const Message m = link.methodCall(k.dest, k.path, "i.f", k.method, k.args);
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(dbus_message_get_path(m.get()), k.path);
      EXPECT_STREQ(dbus_message_get_interface(m.get()), "i.f");
      EXPECT_STREQ(dbus_message_get_member(m.get()), k.method);
      EXPECT_STREQ(dbus_message_get_destination(m.get()), *k.dest ? k.dest : nullptr);
      EXPECT_EQ(bodyText(m.get()), k.body);
    }
    EXPECT_EQ(link.methodCall("", "not a path", "i.f", "Get", id), nullptr);
    EXPECT_EQ(link.methodCall("bad name!", "/a/1", "i.f", "Get", id), nullptr);
  }
  dbus_server_disconnect(server);
  dbus_server_unref(server);
}

}  // namespace
}  // namespace vantor::atspi
