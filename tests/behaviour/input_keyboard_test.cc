// Synthetic keyboard input on the scripted desktop: key timing, modifier
// flags, typing chunks, limits, cancellation and dry-run descriptions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/keyboard.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

// One posted event written compactly: "v36" down and "^36" up, with
// "/flags" in hex when set; typed text as its UTF-8 in brackets instead of
// the carrier code.
std::string describe(const SyntheticEvent& e) {
  std::string s = e.type == EventType::KeyDown ? "v" : e.type == EventType::KeyUp ? "^" : "?";
  if (!e.unicode.empty()) {
    std::string utf8;
    for (size_t i = 0; i < e.unicode.size(); ++i) {
      char32_t c = e.unicode[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < e.unicode.size())
        c = 0x10000 + ((c - 0xD800) << 10) + (e.unicode[++i] - 0xDC00);
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else if (c < 0x800) {
        utf8 += static_cast<char>(0xC0 | (c >> 6)), utf8 += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        utf8 += static_cast<char>(0xE0 | (c >> 12)), utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        utf8 += static_cast<char>(0xF0 | (c >> 18)), utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    s += "[" + utf8 + "]";
  } else {
    s += std::to_string(e.keyCode);
  }
  if (e.flags) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "/%llx", static_cast<unsigned long long>(e.flags));
    s += hex;
  }
  return s;
}

class KeyboardTest : public ::testing::Test {
 protected:
  testing::ScriptedEvents& events() { return h.platform.scriptedEvents(); }
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (const auto& p : events().posted) {
      out.push_back(describe(p.event));
      EXPECT_EQ(p.event.userData, USER_DATA_TAG);
      EXPECT_TRUE(p.event.flagsSet);
    }
    return out;
  }
  // Typed text collapsed to one entry per press: the down's text, "⏎" or "⇥".
  std::vector<std::string> presses() {
    std::vector<std::string> out;
    const auto all = posted();
    for (size_t i = 0; i < all.size(); i += 2) {
      EXPECT_EQ(all[i].substr(1), i + 1 < all.size() ? all[i + 1].substr(1) : "") << "down and up differ";
      const std::string body = all[i].substr(1);
      out.push_back(body == "36" ? "⏎" : body == "48" ? "⇥" : body.substr(1, body.size() - 2));
    }
    return out;
  }
  std::vector<int64_t> sleeps() { return h.platform.scriptedClock().sleeps(); }
  void expectError(const char* cmd, const Json& params, const char* code, const std::string& message) {
    try {
      h.call(cmd, params, 1);
      ADD_FAILURE() << cmd << " " << params << " succeeded";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, code) << params;
      EXPECT_EQ(e.message, message) << params;
    }
  }
  AgentHarness h;
};

TEST_F(KeyboardTest, KeyCodeIsTruncatedAndBounded) {
  const struct {
    const char* params;
    int expected;  // -1: rejected
  } cases[] = {
      {R"({"keyCode":36.9})", 36}, {R"({"keyCode":-0.5})", 0},   {R"({"keyCode":"36"})", 36},
      {R"({"keyCode":127.99})", 127}, {R"({"keyCode":128})", -1}, {R"({"keyCode":-1})", -1},
      {R"({})", -1},                 {R"({"keyCode":"abc"})", -1}, {R"({"keyCode":"inf"})", -1},
      {R"({"keyCode":"nan"})", -1},  {R"({"keyCode":true})", 1},  {R"({"keyCode":1e300})", -1},
  };
  for (const auto& c : cases) {
    const Json params = Json::parse(c.params);
    if (c.expected >= 0) {
      EXPECT_EQ(keyCode(params), c.expected) << c.params;
      continue;
    }
    try {
      keyCode(params);
      ADD_FAILURE() << c.params << " accepted";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "bad_request");
      EXPECT_EQ(e.message, "keyCode (0\u2026127) is required");
    }
  }
}

TEST_F(KeyboardTest, KeyPressesRepeatsAndHoldsWithTheirPauses) {
  const struct {
    const char* params;
    std::vector<std::string> events;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {R"({"keyCode":36})", {"v36", "^36"}, {12000}},
      {R"({"keyCode":0,"repeat":3})",
       {"v0", "^0", "v0", "^0", "v0", "^0"},
       {12000, 30000, 12000, 30000, 12000}},
      {R"({"keyCode":0,"repeat":2.9})", {"v0", "^0", "v0", "^0"}, {12000, 30000, 12000}},
      {R"({"keyCode":0,"repeat":-4})", {"v0", "^0"}, {12000}},
      {R"({"keyCode":0,"modifiers":["cmd"]})",
       {"v55/100000", "v0/100000", "^0/100000", "^55"},
       {8000, 12000, 8000}},
      {R"({"keyCode":6,"modifiers":["shift","ctrl"],"holdMs":-3})",
       {"v59/40000", "v56/60000", "v6/60000", "^6/60000", "^56/40000", "^59"},
       {8000, 8000, 12000, 8000, 8000}},
      {R"({"keyCode":1,"holdMs":30})", {"v1", "^1"}, {20000, 10000}},
  };
  for (const auto& c : cases) {
    h.platform.scriptedEvents().posted.clear();
    const auto before = sleeps().size();
    EXPECT_EQ(h.call("key", Json::parse(c.params)), Json::object()) << c.params;
    EXPECT_EQ(posted(), c.events) << c.params;
    const auto all = sleeps();
    EXPECT_EQ(std::vector<int64_t>(all.begin() + static_cast<long>(before), all.end()), c.sleeps) << c.params;
  }
}

TEST_F(KeyboardTest, RepeatIsCappedAndHoldIsCutAtTenSeconds) {
  EXPECT_EQ(h.call("key", Json::parse(R"({"keyCode":0,"repeat":"inf"})")), Json::object());
  EXPECT_EQ(events().posted.size(), 100u);
  events().posted.clear();

  EXPECT_EQ(h.call("key", Json::parse(R"({"keyCode":0,"holdMs":12000})")), Json::object());
  ASSERT_EQ(events().posted.size(), 2u);
  EXPECT_EQ(events().posted[1].postedAtMicros - events().posted[0].postedAtMicros, 10'000'000);
}

TEST_F(KeyboardTest, CancelledHoldReleasesTheKeyThenTheModifiers) {
  int slept = 0;
  h.platform.scriptedClock().onSleep = [&](int64_t) {
    if (++slept == 5) h.agent.cancellation.cancel(100);
  };
  expectError("key", Json::parse(R"({"keyCode":3,"modifiers":["alt","cmd"],"holdMs":5000})"), "cancelled",
              "stopped");
  EXPECT_EQ(posted(), (std::vector<std::string>{"v58/80000", "v55/180000", "v3/180000", "^3/180000",
                                                "^55/80000", "^58"}));
  EXPECT_EQ(events().commandsEnded, 1);
}

TEST_F(KeyboardTest, KeyFailuresPostNothingOrReleaseWhatWasPressed) {
  expectError("key", Json::parse(R"({"keyCode":200,"modifiers":["command"]})"), "bad_request",
              "keyCode (0\u2026127) is required");
  expectError("key", Json::parse(R"({"keyCode":2,"modifiers":["Command"]})"), "bad_request",
              "unknown modifier command");
  h.platform.scriptedPermissions().postEvents = false;
  expectError("key", Json::parse(R"({"keyCode":2,"modifiers":["x"]})"), "bad_request", "unknown modifier x");
  expectError("key", Json::parse(R"({"keyCode":2})"), "permission", "Accessibility permission is off");
  EXPECT_TRUE(events().posted.empty());

  h.platform.scriptedPermissions().postEvents = true;
  events().failKeyCode = 2;
  expectError("key", Json::parse(R"({"keyCode":2,"modifiers":["ctrl"]})"), "failed", "could not create a key event");
  EXPECT_EQ(posted(), (std::vector<std::string>{"v59/40000", "^59"}));

  // Cancelled before the first press: the modifiers still come up.
  events().posted.clear();
  events().failKeyCode.reset();
  h.agent.cancellation.cancel(100);
  expectError("key", Json::parse(R"({"keyCode":2,"modifiers":["fn"]})"), "cancelled", "stopped");
  EXPECT_EQ(posted(), (std::vector<std::string>{"v63/800000", "^63"}));
}

TEST_F(KeyboardTest, TypingChunksLineBreaksAndTabs) {
  const struct {
    std::string text;
    Json options;
    std::vector<std::string> presses;
    std::vector<int64_t> sleeps;
    int64_t typed;
  } cases[] = {
      {"Hello, world!\nBye", Json::object(), {"Hello, world", "!", "⏎", "Bye"}, {10000, 10000, 10000, 10000}, 17},
      {"a\r\nb", Json::object(), {"a", "⏎", "b"}, {10000, 10000, 10000}, 3},
      {"\r\r\n\n", Json::object(), {"⏎", "⏎", "⏎"}, {10000, 10000, 10000}, 3},
      {"a\tb", Json::object(), {"a", "⇥", "b"}, {10000, 10000, 10000}, 3},
      {"", Json::object(), {}, {}, 0},
      {"abc", {{"chunk", 1}}, {"a", "b", "c"}, {10000, 10000, 10000}, 3},
      {"ab\nc", {{"chunk", 0.5}, {"delayMs", 0}}, {"a", "b", "⏎", "c"}, {10000}, 4},
      {"abcdefghijklmnopqrstuvwxyz", {{"chunk", 99}, {"delayMs", 250}}, {"abcdefghijklmnopqrst", "uvwxyz"},
       {200000, 200000}, 26},
      {"ab\tc", {{"delayMs", 40}}, {"ab", "⇥", "c"}, {40000, 40000, 40000}, 4},
      {"x", {{"delayMs", 2.5}}, {"x"}, {2500}, 1},
      // Characters wider than the chunk go out alone and whole.
      {"a🇩🇪b", {{"chunk", 2}}, {"a", "🇩🇪", "b"}, {10000, 10000, 10000}, 3},
      {"a👩‍👩‍👧b", {{"chunk", 5}}, {"a", "👩‍👩‍👧", "b"}, {10000, 10000, 10000}, 3},
      {"👍🏽👍🏽", {{"chunk", 4}}, {"👍🏽", "👍🏽"}, {10000, 10000}, 2},
      // Combining marks stay with their base across a chunk boundary.
      {"abce\u0301", {{"chunk", 4}}, {"abc", "e\u0301"}, {10000, 10000}, 4},
      {"Привет, 世界", Json::object(), {"Привет, 世界"}, {10000}, 10},
  };
  for (const auto& c : cases) {
    AgentHarness fresh;
    Json params = c.options;
    params["text"] = c.text;
    EXPECT_EQ(fresh.call("type", params), (Json{{"typed", c.typed}})) << c.text;
    h.platform.scriptedEvents().posted = fresh.platform.scriptedEvents().posted;
    EXPECT_EQ(presses(), c.presses) << c.text;
    EXPECT_EQ(fresh.platform.scriptedClock().sleeps(), c.sleeps) << c.text;
    for (const auto& p : fresh.platform.scriptedEvents().posted) {
      EXPECT_EQ(p.event.flags, 0u);
      if (!p.event.unicode.empty()) {
        EXPECT_EQ(p.event.keyCode, kTextCarrierKeyCode);
      }
    }
  }
}

TEST_F(KeyboardTest, TextIsRequiredAndAtMostTwentyThousandCharacters) {
  for (const char* bad : {R"({})", R"({"text":5})", R"({"text":null})", R"({"text":["a"]})"})
    expectError("type", Json::parse(bad), "bad_request", "text is required");

  std::string crlf;
  for (int i = 0; i < 20000; ++i) crlf += "\r\n";
  expectError("type", Json{{"text", crlf + "\n"}}, "bad_request", "text is longer than 20 000 characters");
  expectError("type", Json{{"text", std::string(20001, 'a')}}, "bad_request",
              "text is longer than 20 000 characters");
  EXPECT_TRUE(events().posted.empty());

  EXPECT_EQ(h.call("type", Json{{"text", std::string(20000, 'a')}, {"chunk", 20}, {"delayMs", 0}}),
            (Json{{"typed", 20000}}));
  EXPECT_EQ(events().posted.size(), 2000u);
  events().posted.clear();
  EXPECT_EQ(h.call("type", Json{{"text", crlf}, {"delayMs", 0}}), (Json{{"typed", 20000}}));
  EXPECT_EQ(events().posted.size(), 40000u);

  h.platform.scriptedPermissions().postEvents = false;
  expectError("type", Json{{"text", 1}}, "bad_request", "text is required");
  expectError("type", Json{{"text", "a"}}, "permission", "Accessibility permission is off");
}

TEST_F(KeyboardTest, CancelStopsTypingAtTheNextFlushOrLineBreak) {
  const struct {
    const char* text;
    int cancelAfterSleeps;
    std::vector<std::string> presses;
    bool completes;
  } cases[] = {
      {"abcdef", 1, {"ab"}, false},
      {"ab\ncd", 1, {"ab"}, false},
      {"ab\tcd", 2, {"ab", "⇥"}, false},
      // Nothing pending and no line break left: the request completes.
      {"abcd", 2, {"ab", "cd"}, true},
      {"", 1, {}, true},
  };
  for (const auto& c : cases) {
    h.platform.scriptedEvents().posted.clear();
    AgentHarness fresh;
    int slept = 0;
    fresh.platform.scriptedClock().onSleep = [&](int64_t) {
      if (++slept == c.cancelAfterSleeps) fresh.agent.cancellation.cancel(100);
    };
    const Json params{{"text", c.text}, {"chunk", 2}};
    if (c.completes) {
      EXPECT_NO_THROW(fresh.call("type", params, 1)) << c.text;
    } else {
      try {
        fresh.call("type", params, 1);
        ADD_FAILURE() << c.text << " completed";
      } catch (const HelperError& e) {
        EXPECT_EQ(e.code, "cancelled");
      }
    }
    h.platform.scriptedEvents().posted = fresh.platform.scriptedEvents().posted;
    EXPECT_EQ(presses(), c.presses) << c.text;
    EXPECT_EQ(fresh.platform.scriptedEvents().commandsEnded, 1) << c.text;
  }
}

TEST_F(KeyboardTest, UncreatedTypingEventsAreSkippedSilently) {
  events().failKeyCode = kTextCarrierKeyCode;
  EXPECT_EQ(h.call("type", Json{{"text", "ab\ncd"}}), (Json{{"typed", 5}}));
  EXPECT_EQ(posted(), (std::vector<std::string>{"v36", "^36"}));
  EXPECT_EQ(sleeps(), (std::vector<int64_t>{10000, 10000, 10000}));
}

TEST_F(KeyboardTest, DryRunDescribesAndPostsNothing) {
  AgentHarness dry(true);
  dry.platform.scriptedPermissions().postEvents = false;
  const struct {
    const char* cmd;
    const char* params;
    const char* logged;
  } cases[] = {
      {"key", R"({"keyCode":36,"modifiers":["cmd"]})", R"(dry-run key 36 ["cmd"] x1 hold=0.0)"},
      {"key", R"({"keyCode":"7.5","repeat":99,"holdMs":12000})", "dry-run key 7 [] x50 hold=12000.0"},
      {"key", R"({"keyCode":0,"modifiers":["Shift","alt"],"repeat":2,"holdMs":2.25})",
       R"(dry-run key 0 ["alt", "shift"] x2 hold=2.25)"},
      {"type", R"({"text":"héllo"})", "dry-run type 5 chars"},
      {"type", R"({"text":"🇩🇪\r\n👩‍👩‍👧","chunk":"bad"})", "dry-run type 3 chars"},
      {"type", R"({"text":""})", "dry-run type 0 chars"},
  };
  for (const auto& c : cases) EXPECT_EQ(dry.call(c.cmd, Json::parse(c.params)), (Json{{"dryRun", true}})) << c.params;
  const auto logged = dry.sink.errLines();
  ASSERT_EQ(logged.size(), std::size(cases));
  for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], std::string("vantor-agent: ") + cases[i].logged);
  EXPECT_TRUE(dry.platform.scriptedEvents().posted.empty());

  // Validation comes before the dry-run answer.
  try {
    dry.call("type", Json::parse(R"({"text":7})"));
    ADD_FAILURE();
  } catch (const HelperError& e) {
    EXPECT_EQ(e.message, "text is required");
  }
}

}  // namespace
}  // namespace vantor
