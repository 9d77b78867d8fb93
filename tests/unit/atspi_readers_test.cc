// The readers an element's members are kept by, whether their calls were
// made alone or read ahead: where AXValue comes from, and what each reply
// leaves in the memo.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/atspi/attributes.h"

namespace vantor::atspi {
namespace {

struct Source {
  const char* name;
  uint32_t role;
  unsigned ifaces;
  ValueSource expected;
  bool asksInterfaces;  // the role alone does not decide
};

TEST(AtspiReaders, ValueComesFromTheRoleThenTheInterfaces) {
  const Source table[] = {
      {"password text is never read", ATSPI_ROLE_PASSWORD_TEXT, kHasText | kHasEditableText, ValueSource::None, false},
      {"a check box's checked state", ATSPI_ROLE_CHECK_BOX, kHasAction, ValueSource::Checked, false},
      {"a radio menu item's checked state", ATSPI_ROLE_RADIO_MENU_ITEM, kHasText, ValueSource::Checked, false},
      {"a slider's number", ATSPI_ROLE_SLIDER, kHasValue, ValueSource::Number, true},
      {"a spin button's number before its text", ATSPI_ROLE_SPIN_BUTTON, kHasValue | kHasText, ValueSource::Number,
       true},
      {"an entry's text", ATSPI_ROLE_ENTRY, kHasText | kHasEditableText, ValueSource::Text, true},
      {"a label's text", ATSPI_ROLE_LABEL, kHasText, ValueSource::Text, true},
      {"a button has none", ATSPI_ROLE_PUSH_BUTTON, kHasAction | kHasComponent, ValueSource::None, true},
  };
  for (const Source& s : table) {
    SCOPED_TRACE(s.name);
    bool asked = false;
    EXPECT_EQ(valueSource(s.role,
                          [&] {
                            asked = true;
                            return s.ifaces;
                          }),
              s.expected);
    EXPECT_EQ(asked, s.asksInterfaces) << "a call made for nothing, or one missing";
  }
}

// A reply made of the values the writer appends.
Reply reply(const Args& body) {
  const Message m = newMethodCall("", "/a", "i.f", "M", body);
  EXPECT_NE(m, nullptr);
  return m ? Reply(m.get()) : Reply(axerr::kFailure);
}

Reply variantDouble(double d) { return reply(Args().v(d)); }

Reply placeholders(std::vector<std::pair<const char*, const char*>> entries) {
  return reply(Args().custom([entries](DBusMessageIter* it) -> bool {
    DBusMessageIter array, entry;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{ss}", &array)) return false;
    for (const auto& [key, value] : entries) {
      if (!dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
          !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
          !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &value) ||
          !dbus_message_iter_close_container(&array, &entry))
        return false;
    }
    return dbus_message_iter_close_container(it, &array);
  }));
}

// A result as text: its code and its text or number.
std::string text(const AXResult& r) {
  std::ostringstream out;
  out << r.code;
  if (const auto* s = std::get_if<std::string>(&r.value.v)) out << " '" << *s << "'";
  if (const auto* d = std::get_if<double>(&r.value.v)) out << ' ' << *d;
  return out.str();
}

TEST(AtspiReaders, RepliesLeaveWhatTheySayInTheMemo) {
  struct Value {
    const char* name;
    ValueSource source;
    Reply reply;
    std::optional<AXResult> expected;  // none: left unread, asked again when wanted
  };
  const Value values[] = {
      {"a number", ValueSource::Number, variantDouble(0.5), AXResult{axerr::kSuccess, {0.5}}},
      {"a number that is not one", ValueSource::Number, reply(Args().s("x")), AXResult{axerr::kNoValue, {}}},
      {"a text", ValueSource::Text, reply(Args().s("naïve")), AXResult{axerr::kSuccess, {std::string("naïve")}}},
      {"a browser container's embedded objects", ValueSource::Text, reply(Args().s("\xEF\xBF\xBC \xEF\xBF\xBC\n")),
       AXResult{axerr::kNoValue, {}}},
      {"an empty text", ValueSource::Text, reply(Args().s("")), AXResult{axerr::kSuccess, {std::string()}}},
      {"a failed call", ValueSource::Text, Reply(axerr::kCannotComplete), std::nullopt},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.name);
    Memo m;
    storeValue(m, v.source, v.reply);
    ASSERT_EQ(m.value.has_value(), v.expected.has_value());
    if (m.value) {
      EXPECT_EQ(text(*m.value), text(*v.expected));
    }
  }

  Memo m;
  storePlaceholder(m, Reply(axerr::kInvalidElement));
  EXPECT_FALSE(m.placeholder) << "a failed call is no answer";
  storePlaceholder(m, placeholders({{"toolkit", "gtk"}}));
  ASSERT_TRUE(m.placeholder);
  EXPECT_EQ(*m.placeholder, std::nullopt) << "read, and there is none";
  storePlaceholder(m, placeholders({{"toolkit", "gtk"}, {"placeholder-text", "Search…"}}));
  EXPECT_EQ(m.placeholder, std::optional<std::optional<std::string>>("Search…"));

  auto quad = [](int32_t x, int32_t y, int32_t w, int32_t h) {
    return reply(Args().custom([=](DBusMessageIter* it) {
      DBusMessageIter s;
      return dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &s) &&
             dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &x) &&
             dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &y) &&
             dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &w) &&
             dbus_message_iter_append_basic(&s, DBUS_TYPE_INT32, &h) && dbus_message_iter_close_container(it, &s);
    }));
  };
  Memo frame;
  storeExtents(frame, quad(10, 20, 30, 40));
  ASSERT_TRUE(frame.extents);
  EXPECT_EQ(frame.extents->w, 30);
  Memo destroyed;
  storeExtents(destroyed, quad(-1, -1, -1, -1));
  EXPECT_FALSE(destroyed.extents);
  EXPECT_EQ(destroyed.extentsCode, axerr::kInvalidElement);
  Memo stalled;
  storeExtents(stalled, Reply(axerr::kCannotComplete));
  EXPECT_EQ(stalled.extentsCode, axerr::kCannotComplete);

  Memo roles;
  storeRole(roles, reply(Args().i(29)));
  EXPECT_FALSE(roles.role) << "a role is a u, not an i";
  EXPECT_EQ(roles.roleCode, axerr::kFailure);
  Memo ifaces;
  storeInterfaces(ifaces, reply(Args().custom([](DBusMessageIter* it) -> bool {
    DBusMessageIter a;
    const char* names[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text", "org.a11y.atspi.Value"};
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "s", &a)) return false;
    for (const char* n : names)
      if (!dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &n)) return false;
    return dbus_message_iter_close_container(it, &a);
  })));
  EXPECT_EQ(ifaces.ifaces, unsigned{kHasText | kHasValue});
}

}  // namespace
}  // namespace vantor::atspi
