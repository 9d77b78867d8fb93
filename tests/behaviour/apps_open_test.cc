// resolve_app, open_app and activate on the scripted desktop.

#include <gtest/gtest.h>

#include "apps/open.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

RunningApp running(pid_t pid, std::string name, std::string bundleId, std::string path) {
  RunningApp a;
  a.pid = pid;
  a.name = std::move(name);
  a.bundleId = std::move(bundleId);
  a.bundlePath = std::move(path);
  return a;
}

class OpenTest : public ::testing::Test {
 protected:
  explicit OpenTest(bool dryRun = false) : h(dryRun) {
    auto& w = ws();
    w.folders = {"/Applications", "/System/Applications", "/System/Applications/Utilities", "/Applications/Utilities",
                 "/Users/me/Applications", "/System/Library/CoreServices"};
    w.files = {"/Applications/Notes.app", "/Users/me/Applications/Notes.app", "/System/Applications/Chess.app",
               "/Applications/calc.app", "/Users/me/Applications/Mine.app", "/Users/ann/Tools/Hers.app",
               "/Users/me/readme.txt", "/Opt/Calculator Pro.app"};
    w.pathOfBundleId = {{"com.example.Notes", "/Applications/Notes.app"}};
    w.legacyPaths = {{"Old Timer", "/Volumes/Old/Old Timer.app"}};
    w.homes["ann"] = "/Users/ann/";
    w.apps = {running(40, "Calculator Pro", "com.example.CalcPro", "/Opt/Calculator Pro.app"),
              running(50, "Notes", "com.example.Notes", "/Applications/Notes.app")};
  }
  testing::ScriptedWorkspace& ws() { return h.platform.scriptedWorkspace(); }
  // The path resolve_app answers, or the error code and message.
  std::string resolved(const Json& params) {
    const Json reply = h.run("resolve_app", params);
    return reply["ok"] == true ? reply["path"].get<std::string>()
                               : reply["code"].get<std::string>() + ": " + reply["error"].get<std::string>();
  }
  AgentHarness h;
};

TEST_F(OpenTest, ResolveOrderOfKeysAndPlaces) {
  const std::string missing = "not_found: no such application";
  struct Case {
    const char* what;
    Json params;
    std::string path;
  } const cases[] = {
      {"tilde path", {{"path", "~/Applications/Mine.app"}}, "/Users/me/Applications/Mine.app"},
      {"another user's tilde path", {{"path", "~ann/Tools/Hers.app"}}, "/Users/ann/Tools/Hers.app"},
      {"any file at a path", {{"path", "~/readme.txt"}}, "/Users/me/readme.txt"},
      {"a missing path wins over a valid name", {{"path", "/Applications/Gone.app"}, {"name", "Notes"}}, missing},
      {"an unknown user's tilde stays", {{"path", "~bob/Mine.app"}}, missing},
      {"bundle identifier", {{"bundleId", "com.example.Notes"}, {"name", "Chess"}}, "/Applications/Notes.app"},
      {"unknown bundle identifier ends the search", {{"bundleId", "com.example.None"}, {"name", "Chess"}}, missing},
      {"name without the extension", {{"name", "Chess"}}, "/System/Applications/Chess.app"},
      {"name with the extension", {{"name", "Chess.app"}}, "/System/Applications/Chess.app"},
      {"a running prefix match before the folders", {{"name", "calc"}}, "/Opt/Calculator Pro.app"},
      {"the first folder wins", {{"app", "Mine"}}, "/Users/me/Applications/Mine.app"},
      {"empty name falls to app", {{"name", ""}, {"app", "Chess"}}, "/System/Applications/Chess.app"},
      {"the platform's last-resort lookup, name unchanged", {{"name", "Old Timer"}}, "/Volumes/Old/Old Timer.app"},
      {"unknown name", {{"name", "Nothing"}}, missing},
      {"no key", Json::object(), missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolved(c.params), c.path);
  }
  // A running application wins, but only with a bundle; the one in /Applications
  // is found before the user's own copy.
  ws().apps[1].bundlePath.reset();
  EXPECT_EQ(resolved({{"name", "Notes"}}), "/Applications/Notes.app");
}

TEST_F(OpenTest, ResolveReplyDescribesTheBundle) {
  ws().bundles = {{"/Applications/Notes.app", {"com.example.Notes", "Notes Display", "Notes Bundle"}},
                  {"/System/Applications/Chess.app", {"com.apple.Chess", std::nullopt, "Chess Bundle"}},
                  {"/Users/me/Applications/Mine.app", {std::nullopt, std::nullopt, std::nullopt}}};
  EXPECT_EQ(h.call("resolve_app", {{"name", "Notes"}}),
            (Json{{"path", "/Applications/Notes.app"}, {"bundleId", "com.example.Notes"}, {"name", "Notes Display"},
                  {"running", true}, {"pid", 50}}));
  EXPECT_EQ(h.call("resolve_app", {{"name", "Chess"}}),
            (Json{{"path", "/System/Applications/Chess.app"}, {"bundleId", "com.apple.Chess"}, {"name", "Chess Bundle"},
                  {"running", false}}));
  // Not a readable bundle, or one without identifier and names: the file name speaks.
  EXPECT_EQ(h.call("resolve_app", {{"path", "~/readme.txt"}}),
            (Json{{"path", "/Users/me/readme.txt"}, {"bundleId", ""}, {"name", "readme"}, {"running", false}}));
  EXPECT_EQ(h.call("resolve_app", {{"name", "Mine"}}),
            (Json{{"path", "/Users/me/Applications/Mine.app"}, {"bundleId", ""}, {"name", "Mine"}, {"running", false}}));
}

TEST_F(OpenTest, OpenOutcomes) {
  struct Case {
    const char* what;
    OpenOutcome outcome;
    std::string answer;
  } const cases[] = {
      {"never completes", {true, std::nullopt, std::nullopt}, "timeout: the app did not start in 15 s"},
      {"completes with an error", {false, std::nullopt, "cannot run chess: Permission denied"},
       "failed: cannot run chess: Permission denied"},
      {"an error wins over an application", {false, running(60, "Chess", "c", "p"), "broken"}, "failed: broken"},
      {"completes without an application", {}, "failed: the app did not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ws().onOpen = [&](const std::string&) { return c.outcome; };
    const Json reply = h.run("open_app", {{"name", "Chess"}});
    EXPECT_EQ(reply["code"].get<std::string>() + ": " + reply["error"].get<std::string>(), c.answer);
  }
  ASSERT_EQ(ws().opened.size(), 4u);
  EXPECT_EQ(ws().opened[0], (std::pair<std::string, int64_t>{"/System/Applications/Chess.app", 15'000'000}));
  EXPECT_EQ(h.run("activate", {{"name", "Nothing"}})["error"], "no such application");
  EXPECT_EQ(ws().opened.size(), 4u);
  EXPECT_TRUE(h.platform.scriptedClock().sleeps().empty());
}

TEST_F(OpenTest, ActivateWaitsForTheFront) {
  // Comes to the front after the third poll: three 100 ms waits in 20 ms slices.
  int polls = 0;
  h.platform.scriptedClock().onSleep = [&](int64_t) {
    if (++polls == 15) ws().frontmostPid = 50;
  };
  ws().onOpen = [&](const std::string&) { return OpenOutcome{false, ws().apps[1], std::nullopt}; };
  ws().frontmostPid = 40;
  EXPECT_EQ(h.call("activate", {{"bundleId", "com.example.Notes"}}),
            (Json{{"name", "Notes"}, {"bundleId", "com.example.Notes"}, {"pid", 50}, {"active", false},
                  {"hidden", false}, {"frontmost", true}}));
  EXPECT_EQ(h.platform.scriptedClock().sleeps(), std::vector<int64_t>(15, 20'000));

  // Never in front: 30 rounds, then an answer that says so, not an error.
  polls = -1000;
  ws().frontmostPid = 40;
  const Json reply = h.call("open_app", {{"name", "Notes"}});
  EXPECT_EQ(reply["frontmost"], false);
  EXPECT_EQ(h.platform.scriptedClock().sleeps().size(), 15u + 30 * 5);
}

TEST_F(OpenTest, CancelDuringThePoll) {
  ws().frontmostPid = 40;
  ws().onOpen = [&](const std::string&) { return OpenOutcome{false, ws().apps[1], std::nullopt}; };
  h.platform.scriptedClock().onSleep = [&](int64_t) {
    if (h.platform.scriptedClock().sleeps().size() == 12) h.agent.cancellation.cancel(8);
  };
  const Json reply = h.run("open_app", {{"name", "Notes"}}, 7);
  EXPECT_EQ((Json{reply["code"], reply["error"]}), (Json{"cancelled", "stopped"}));
  EXPECT_EQ(h.platform.scriptedClock().sleeps().size(), 12u);  // stopped within the slice
}

class DryRunOpenTest : public OpenTest {
 protected:
  DryRunOpenTest() : OpenTest(true) {}
};

TEST_F(DryRunOpenTest, DescribesWithoutLaunching) {
  h.agent.cancellation.cancel(100);  // not even a cancel is tested
  EXPECT_EQ(h.run("open_app", {{"name", "Chess"}}, 3),
            (Json{{"id", "cli"}, {"ok", true}, {"dryRun", true}, {"path", "/System/Applications/Chess.app"}}));
  EXPECT_EQ(h.run("activate", {{"name", "Nothing"}})["code"], "not_found");
  EXPECT_TRUE(ws().opened.empty());
  EXPECT_EQ(h.sink.errLines(), (std::vector<std::string>{"vantor-agent: dry-run open_app /System/Applications/Chess.app"}));
}

}  // namespace
}  // namespace vantor
