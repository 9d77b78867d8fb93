// Element references and node objects.

#include "accessibility/node.h"
#include "ax_fixture.h"

namespace vantor {
namespace {

TEST(RefStoreTest, ReferencesCountUpAndLiveForFourObservations) {
  RefStore refs;
  auto element = std::make_shared<AXElement>();
  EXPECT_EQ(refs.add(element), "e1");  // before any group: makes the first
  std::vector<std::vector<std::string>> groups;
  for (int g = 0; g < 5; ++g) {
    refs.beginGroup();
    groups.emplace_back();
    for (int i = 0; i < (g == 0 ? 9 : 1); ++i) groups.back().push_back(refs.add(element));
  }
  EXPECT_EQ(groups[0].back(), "e10");
  EXPECT_EQ(groups[1].front(), "e11");
  EXPECT_EQ(refs.get("e1"), nullptr);
  for (const auto& r : groups[0]) EXPECT_EQ(refs.get(r), nullptr) << r;
  for (int g = 1; g < 5; ++g) EXPECT_EQ(refs.get(groups[g][0]), element) << g;
  for (const char* bad : {"e999999", "", "e", "E12", "e12x", "12", "e-1", "e012"}) EXPECT_EQ(refs.get(bad), nullptr) << bad;
}

TEST(RefStoreTest, EvictionReleasesHandles) {
  RefStore refs;
  std::weak_ptr<AXElement> watched;
  {
    auto element = std::make_shared<AXElement>();
    watched = element;
    refs.beginGroup();
    refs.add(element);
    refs.add(element);  // the same element twice: two live references
    EXPECT_EQ(refs.get("e1"), refs.get("e2"));
  }
  for (int i = 0; i < 3; ++i) refs.beginGroup();
  EXPECT_FALSE(watched.expired());
  refs.beginGroup();
  EXPECT_TRUE(watched.expired());
}

class NodeTest : public AxTest {
 protected:
  Json node(const El& e) { return axNodeJSON(h.agent, e, 3, 7, false); }
};

TEST_F(NodeTest, MembersFromTheBatch) {
  El e = ax.element(kPid);
  e->set("AXRole", {std::string("AXCheckBox")})
      .set("AXValue", {true})
      .set("AXEnabled", {false})
      .set("AXFocused", {true})
      .set("AXSelected", {false})
      .set("AXExpanded", {false})
      .set("AXHelp", {std::string("tip")})
      .set("AXIdentifier", {std::string("id-1")})
      .set("AXPlaceholderValue", {std::string("type here")})
      .fail("AXTitle", axerr::kNoValue)
      .frame(10, 20, 30, 40);
  e->actions = {"AXPress", "AXShowMenu", "AXScrollToVisible", "custom", "AXScrollToVisibleSomething"};
  EXPECT_EQ(node(e), (Json{{"ref", "e1"},
                           {"role", "AXCheckBox"},
                           {"depth", 3},
                           {"parent", 7},
                           {"value", "1"},
                           {"enabled", false},
                           {"focused", true},
                           {"expanded", false},
                           {"help", "tip"},
                           {"identifier", "id-1"},
                           {"placeholder", "type here"},
                           {"frame", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}},
                           {"actions", {"Press", "ShowMenu", "custom"}}}));
}

TEST_F(NodeTest, NumbersAreNotFlagsAndUsualStatesAreSilent) {
  El e = ax.element(kPid);
  e->set("AXRole", {std::string("AXButton")})
      .set("AXEnabled", {0.0})
      .set("AXFocused", {1.0})
      .set("AXSelected", {1.0})
      .set("AXValue", {2.5});
  e->actions = {"AXScrollToVisible"};
  const Json n = node(e);
  for (const char* absent : {"enabled", "focused", "selected", "expanded", "actions", "frame", "offscreen"})
    EXPECT_FALSE(n.contains(absent)) << absent;
  EXPECT_EQ(n["value"], "2.5");
  EXPECT_TRUE(axNodeJSON(h.agent, e, 0, -1, true)["offscreen"].get<bool>());
}

TEST_F(NodeTest, SecureFieldsNeverCarryTheirValue) {
  struct Case {
    std::string role, subrole;
    bool secure;
  };
  for (const Case& c : std::vector<Case>{{"AXTextField", "AXSecureTextField", true},
                                         {"AXSecureTextField", "", true},
                                         {"AXTextField", "AXSearchField", false},
                                         {"AXTextField", "axsecuretextfield", false}}) {
    El e = ax.element(kPid);
    e->set("AXRole", {c.role}).set("AXValue", {std::string("hunter2")});
    if (!c.subrole.empty()) e->set("AXSubrole", {c.subrole});
    const Json n = node(e);
    EXPECT_EQ(n.contains("secure"), c.secure) << c.role << "/" << c.subrole;
    EXPECT_EQ(n.dump().find("hunter2") == std::string::npos, c.secure) << n.dump();
  }
}

TEST_F(NodeTest, TextsAreClippedOnGraphemeClusters) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
  struct Case {
    const char* attribute;
    const char* member;
    std::string text;
    std::string expected;
  };
  const std::string a300(300, 'a');
  const std::vector<Case> cases = {
      {"AXTitle", "title", a300, a300},
      {"AXTitle", "title", a300 + "b", a300 + "\u2026"},
      {"AXDescription", "description", std::string("a\0b", 3) + std::string(299, 'c'), "ab" + std::string(298, 'c') + "\u2026"},
      {"AXDescription", "description", std::string("\0\0", 2), ""},
      {"AXHelp", "help", std::string(199, 'h') + family + "x", std::string(199, 'h') + family + "\u2026"},
      {"AXPlaceholderValue", "placeholder", std::string(200, 'p'), std::string(200, 'p')},
      {"AXIdentifier", "identifier", std::string(121, 'i'), std::string(120, 'i') + "\u2026"},
      {"AXValue", "value", std::string(299, 'v') + "e\xCC\x81" + "z", std::string(299, 'v') + "e\xCC\x81\u2026"},
  };
  for (const Case& c : cases) {
    El e = ax.element(kPid);
    e->set(c.attribute, {c.text});
    const Json n = node(e);
    ASSERT_TRUE(n.contains(c.member)) << c.member;
    EXPECT_EQ(n[c.member], c.expected) << c.member << " of " << c.text.size() << " bytes";
  }
}

TEST_F(NodeTest, FailedOrShortBatchLeavesOnlyTheFixedMembers) {
  El e = ax.element(kPid);
  e->set("AXRole", {std::string("AXButton")}).frame(1, 2, 3, 4);
  e->actions = {"AXPress"};
  ax.batchFails = e;
  const Json n = node(e);
  EXPECT_EQ(n["role"], "");
  EXPECT_EQ(n["actions"], Json::array({"Press"}));
  EXPECT_TRUE(n.contains("frame"));
  EXPECT_EQ(n.size(), 6u);
  // A second call for the same element: a new reference.
  EXPECT_NE(node(e)["ref"], n["ref"]);
}

}  // namespace
}  // namespace vantor
