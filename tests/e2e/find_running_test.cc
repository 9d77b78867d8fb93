// findRunning against the real X11 backend: a real GTK application of ours,
// matched to its desktop entry, found by pid, bundle identifier, exact name
// and name prefix. Runs on a private desktop (scripts/desktop).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "apps/apps.h"
#include "core/agent.h"
#include "platform/x11/x11_platform.h"
#include "scripted/harness.h"

extern char** environ;

namespace vantor {
namespace {

namespace fs = std::filesystem;

class FindRunningOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run on a desktop: scripts/desktop -- " << "find_running_test";
    // The fixture's identity comes from its desktop entry.
    dataHome_ = fs::temp_directory_path() / ("vantor-find-" + std::to_string(getpid()));
    fs::create_directories(dataHome_ / "applications");
    fs::copy_file(fs::path(VANTOR_FIXTURES) / "com.vantor.Fixture.desktop",
                  dataHome_ / "applications" / "com.vantor.Fixture.desktop", fs::copy_options::overwrite_existing);
    setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    // The entry counts only while its program is installed.
    fs::create_directories(dataHome_ / "bin");
    fs::create_symlink(fs::path(VANTOR_FIXTURES) / "gtk_fixture.py", dataHome_ / "bin" / "vantor-gtk-fixture");
    const char* path = getenv("PATH");
    setenv("PATH", ((dataHome_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    // The fixture lives while its standard input stays open.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(VANTOR_FIXTURES) + "/gtk_fixture.py";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--title", "Find Me", "--lifetime", "120", nullptr};
    ASSERT_EQ(posix_spawn(&fixture_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    fixtureIn_ = in[1];
    // READY once every window is on screen; bounded by the fixture's own start.
    FILE* f = fdopen(out[0], "r");
    char line[4096] = {};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr) << "the fixture did not start";
    ASSERT_EQ(std::string(line).rfind("READY", 0), 0u) << line;
    fixtureOut_ = f;
  }

  static void TearDownTestSuite() {
    if (fixture_ > 0) {
      kill(fixture_, SIGTERM);
      waitpid(fixture_, nullptr, 0);
    }
    if (fixtureOut_) fclose(fixtureOut_);
    if (fixtureIn_ >= 0) close(fixtureIn_);
    std::error_code ec;
    fs::remove_all(dataHome_, ec);
  }

  void SetUp() override {
    std::string error;
    platform_ = x11::openPlatform(&error, {nullptr, [] { return session::openSession(nullptr); }});
    ASSERT_TRUE(platform_) << error;
    agent_ = std::make_unique<Agent>(*platform_, output_, false);
  }

  // The application list is read fresh each time; give the fixture's
  // windows a moment to be mapped and named.
  std::optional<RunningApp> find(const Json& params) {
    std::optional<RunningApp> app;
    for (int i = 0; i < 100; ++i) {
      app = findRunning(*agent_, params);
      if (app) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return app;
  }

  static inline pid_t fixture_ = 0;
  static inline FILE* fixtureOut_ = nullptr;
  static inline int fixtureIn_ = -1;
  static inline fs::path dataHome_;
  testing::CapturingSink sink_;
  Output output_{sink_};
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(FindRunningOnX11, FindsTheFixtureByEachPass) {
  const struct {
    const char* what;
    Json params;
  } cases[] = {
      {"pid", Json{{"pid", fixture_}}},
      {"pid as text, truncated", Json{{"pid", std::to_string(fixture_) + ".9"}}},
      {"bundle identifier", Json{{"bundleId", "com.vantor.Fixture"}}},
      {"exact name, any case", Json{{"name", "vANTOR fIXTURE"}}},
      {"app as the name", Json{{"app", "Vantor Fixture"}}},
      {"name prefix", Json{{"name", "vantor fix"}}},
      {"stale pid falls through to the name", Json{{"pid", 999999999}, {"name", "Vantor Fixture"}}},
  };
  for (const auto& c : cases) {
    const auto app = find(c.params);
    ASSERT_TRUE(app) << c.what;
    EXPECT_EQ(app->pid, fixture_) << c.what;
    EXPECT_EQ(app->bundleId, std::optional<std::string>("com.vantor.Fixture")) << c.what;
    EXPECT_EQ(app->name, std::optional<std::string>("Vantor Fixture")) << c.what;
    EXPECT_EQ(appJSON(*app)["pid"], fixture_) << c.what;
  }
}

TEST_F(FindRunningOnX11, UnknownBundleEndsTheSearchAndUnknownNamesFindNothing) {
  ASSERT_TRUE(find(Json{{"pid", fixture_}}));  // the fixture is there
  EXPECT_FALSE(findRunning(*agent_, Json{{"bundleId", "com.vantor.Nothing"}, {"name", "Vantor Fixture"}}));
  EXPECT_FALSE(findRunning(*agent_, Json{{"name", "no such application anywhere"}}));
  EXPECT_FALSE(findRunning(*agent_, Json::object()));
}

}  // namespace
}  // namespace vantor
