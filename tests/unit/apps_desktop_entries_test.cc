// Desktop entries and how a process is matched to one (the X11 backend's
// application identity).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/x11/app_model.h"
#include "platform/x11/desktop_entries.h"

namespace vantor::x11 {
namespace {

namespace fs = std::filesystem;

class DesktopEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("entries-" + std::to_string(getpid()));
    fs::create_directories(root_ / "home/applications/sub");
    fs::create_directories(root_ / "system/applications");
    setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "missing").string().append(":").append((root_ / "system").string()).c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(root_);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
  }
  void write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  fs::path root_;
};

TEST_F(DesktopEntriesTest, SearchOrderShadowingAndSubfolderIds) {
  write("system/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=System Editor\nExec=editor %F\n");
  write("home/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=My Editor\nExec=editor\n");
  write("system/applications/gone.desktop", "[Desktop Entry]\nName=Gone\nExec=gone\n");
  write("home/applications/gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");  // deletes it
  write("home/applications/sub/tool.desktop", "[Desktop Entry]\nName=Tool\nExec=tool\nNoDisplay=true\n");
  write("system/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=x\n");
  write("system/applications/readme.txt", "[Desktop Entry]\nName=Not an entry\n");

  DesktopEntries entries;
  auto all = entries.all();
  std::vector<std::string> seen;
  for (const auto& e : *all) seen.push_back(e.id + "=" + e.name + (e.noDisplay ? " (hidden)" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"editor=My Editor", "sub-tool=Tool (hidden)"}));
  EXPECT_EQ((*all)[0].path, (root_ / "home/applications/editor.desktop").string());

  // A new file shows up on the next read.
  write("system/applications/viewer.desktop", "[Desktop Entry]\nName=Viewer\nExec=viewer\n");
  all = entries.all();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->back().id, "viewer");
}

TEST(DesktopEntryParse, ExecProgramAndKeys) {
  EXPECT_EQ(DesktopEntries::programOf("/usr/bin/gedit %U"), "gedit");
  EXPECT_EQ(DesktopEntries::programOf("env GTK_THEME=Adwaita:dark LANG=C foo --new-window"), "foo");
  EXPECT_EQ(DesktopEntries::programOf("\"/opt/My App/bin/my app\" %f"), "my app");
  EXPECT_EQ(DesktopEntries::programOf(""), "");

  DesktopEntry e;
  ASSERT_TRUE(DesktopEntries::parse(
      "# comment\n[Desktop Entry]\nName=Files\\sand More\nName[de]=Dateien\nExec=nautilus\n"
      "StartupWMClass=org.gnome.Nautilus\n[Desktop Action new]\nName=New Window\nExec=other\n",
      &e));
  EXPECT_EQ(e.name, "Files and More");
  EXPECT_EQ(e.program, "nautilus");
  EXPECT_EQ(e.startupWMClass, "org.gnome.Nautilus");
  EXPECT_FALSE(DesktopEntries::parse("[Desktop Entry]\nExec=nameless\n", &e));
}

TEST(AppMatch, OrderOfHints) {
  const std::vector<DesktopEntry> entries = {
      {"runner", "/a/runner.desktop", "Runner", "", "python3", false},
      {"org.example.Viewer", "/a/org.example.Viewer.desktop", "Viewer", "", "viewer", false},
      {"viewer-legacy", "/a/viewer-legacy.desktop", "Legacy Viewer", "Viewer", "viewer-old", false},
      {"gtk3-widget-factory", "/a/gtk3-widget-factory.desktop", "Widget Factory", "", "gtk3-widget-factory", false},
  };
  auto window = [](std::string gtkId, std::string instance, std::string cls) {
    TopLevel t;
    t.gtkApplicationId = std::move(gtkId);
    t.wmInstance = std::move(instance);
    t.wmClass = std::move(cls);
    return t;
  };
  const ProcessInfo python{1, "python3.11", "python3"};
  const ProcessInfo viewer{1, "viewer", "viewer"};
  struct Case {
    const char* what;
    TopLevel w;
    ProcessInfo process;
    const char* id;  // null: no entry
  };
  const Case cases[] = {
      {"GTK application id first", window("org.example.Viewer", "viewer", "Viewer"), python, "org.example.Viewer"},
      {"then StartupWMClass", window("", "viewer", "Viewer"), viewer, "viewer-legacy"},
      {"then the id against WM_CLASS, any case", window("", "gtk3-widget-factory", "Gtk3-widget-factory"), python,
       "gtk3-widget-factory"},
      {"then the Exec program against argv[0]", window("", "something", "Something"), python, "runner"},
      {"then against the executable", window("", "", ""), ProcessInfo{1, "viewer", "wrapper"}, "org.example.Viewer"},
      {"no hint matches", window("org.other", "x", "X"), ProcessInfo{1, "x", "x"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DesktopEntry* hit = AppModel::match(entries, c.process, {&c.w});
    if (c.id) {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->id, c.id);
    } else {
      EXPECT_EQ(hit, nullptr);
    }
  }
}

}  // namespace
}  // namespace vantor::x11
