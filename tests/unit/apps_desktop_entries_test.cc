// Desktop entries and how a process is matched to one (the X11 backend's
// application identity).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/session/desktop_entries.h"
#include "platform/x11/app_model.h"

namespace vantor::x11 {
namespace {

using namespace session;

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
  write("system/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=System Editor\nExec=true %F\n");
  write("home/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=My Editor\nExec=true\n");
  write("system/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=true\n");
  write("home/applications/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nExec=true\nHidden=true\n");
  write("home/applications/sub/tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=true\nNoDisplay=true\n");
  write("system/applications/link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=x\n");
  write("system/applications/absent.desktop", "[Desktop Entry]\nType=Application\nName=Absent\nExec=no-such-program-here\n");
  write("system/applications/readme.txt", "[Desktop Entry]\nType=Application\nName=Not an entry\nExec=true\n");

  DesktopEntries entries;
  auto all = entries.all();
  std::vector<std::string> seen;
  for (const auto& e : *all) seen.push_back(e.id + "=" + e.name + (e.noDisplay ? " (hidden)" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"editor=My Editor", "sub-tool=Tool (hidden)"}));
  EXPECT_EQ((*all)[0].path, (root_ / "home/applications/editor.desktop").string());
}

// The index is read once and then follows the folders: unchanged folders
// give the same index back, and every kind of change shows on the next read.
TEST_F(DesktopEntriesTest, FollowsChangesWithoutRereading) {
  fs::remove_all(root_ / "home");  // the user's folder does not exist yet
  write("system/applications/viewer.desktop", "[Desktop Entry]\nType=Application\nName=Viewer\nExec=true\n");
  DesktopEntries entries;
  const auto first = entries.all();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(entries.all(), first);

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : *entries.all()) out.push_back(e.id + "=" + e.name);
    return out;
  };
  // Edited in place: same size, same folder, no folder time stamp moves.
  {
    std::fstream f(root_ / "system/applications/viewer.desktop", std::ios::in | std::ios::out);
    f.seekp(std::string("[Desktop Entry]\nType=Application\nName=").size());
    f << "Seeker";
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"viewer=Seeker"}));
  // A folder made later, and an entry in it that shadows a system one.
  fs::create_directories(root_ / "home/applications");
  write("home/applications/viewer.desktop", "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"viewer=Mine"}));
  // A new subfolder and a file in it.
  fs::create_directories(root_ / "system/applications/kde");
  write("system/applications/kde/tool.desktop", "[Desktop Entry]\nType=Application\nName=Tool\nExec=true\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"viewer=Mine", "kde-tool=Tool"}));
  fs::remove(root_ / "home/applications/viewer.desktop");
  EXPECT_EQ(names(), (std::vector<std::string>{"kde-tool=Tool", "viewer=Seeker"}));
}

TEST_F(DesktopEntriesTest, KeysOfAnEntry) {
  write("system/applications/files.desktop",
        "# comment\n[Desktop Entry]\nType=Application\nName=Files\\sand More\nName[de]=Dateien\n"
        "Exec=env GTK_THEME=Adwaita:dark -u X /usr/bin/true --new-window %U\n"
        "StartupWMClass=org.gnome.Nautilus\n[Desktop Action new]\nName=New Window\nExec=other\n");
  const auto e = DesktopEntries::load((root_ / "system/applications/files.desktop").string());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "files");
  EXPECT_EQ(e->name, "Files and More");
  EXPECT_EQ(e->program, "true");
  EXPECT_EQ(e->startupWMClass, "org.gnome.Nautilus");
  EXPECT_FALSE(e->noDisplay);
  write("system/applications/nameless.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  EXPECT_FALSE(DesktopEntries::load((root_ / "system/applications/nameless.desktop").string()));
  EXPECT_FALSE(DesktopEntries::load((root_ / "system/applications/missing.desktop").string()));
}

TEST(DesktopEntryLaunch, ArgumentsFromExec) {
  struct Case {
    const char* exec;
    std::vector<std::string> argv;
  } const cases[] = {
      {"/usr/bin/gedit %U", {"/usr/bin/gedit"}},
      {"viewer %f --page=%u %i %%done", {"viewer", "--page=", "%done"}},
      {"tool --title=%c --entry %k", {"tool", "--title=Vantor Tool", "--entry", "/apps/tool.desktop"}},
      {"\"/opt/My App/bin/app\" 'two words'", {"/opt/My App/bin/app", "two words"}},
      // Shell syntax is nothing but text in the arguments.
      {"sh -c \"touch x\"; rm -rf y $(id) `id` a|b", {"sh", "-c", "touch x;", "rm", "-rf", "y", "$(id)", "`id`", "a|b"}},
      {"\"unterminated", {}},
      {"", {}},
      {"%U", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    DesktopEntry e;
    e.name = "Vantor Tool";
    e.path = "/apps/tool.desktop";
    e.exec = c.exec;
    EXPECT_EQ(DesktopEntries::launchArguments(e), c.argv);
  }
}

TEST(DesktopEntryLaunch, LaunchersAndPrograms) {
  for (const char* name : {"python3.11", "python3", "perl5.36", "sh", "env", "flatpak", "lua5.4", "gjs"})
    EXPECT_TRUE(DesktopEntries::isLauncher(name)) << name;
  for (const char* name : {"gedit", "gtk3-widget-factory", "python-tool", "shotwell", ""})
    EXPECT_FALSE(DesktopEntries::isLauncher(name)) << name;
  EXPECT_EQ(DesktopEntries::programOf({"/usr/bin/gedit", "--new"}), "gedit");
  EXPECT_EQ(DesktopEntries::programOf({"env", "A=1", "-u", "B", "foo"}), "foo");
  EXPECT_EQ(DesktopEntries::programOf({"env"}), "");
  EXPECT_EQ(DesktopEntries::programOf({}), "");
}

TEST(AppMatch, OrderOfHints) {
  auto entry = [](std::string id, std::string name, std::string wmClass, std::string program, bool noDisplay = false) {
    DesktopEntry e;
    e.id = id;
    e.path = "/a/" + id + ".desktop";
    e.name = std::move(name);
    e.startupWMClass = std::move(wmClass);
    e.program = std::move(program);
    e.noDisplay = noDisplay;
    return e;
  };
  const std::vector<DesktopEntry> entries = {
      entry("python3.11", "Python (v3.11)", "", "python3.11", true),
      entry("runner", "Runner", "Lonely", "python3"),
      entry("org.example.Viewer", "Viewer", "", "viewer"),
      entry("viewer-legacy", "Legacy Viewer", "Viewer", "viewer-old"),
      entry("gtk3-widget-factory", "Widget Factory", "", "gtk3-widget-factory", true),
      entry("helper", "Helper", "", "helperd", true),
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
      {"then the id against WM_CLASS, any case, NoDisplay or not", window("", "gtk3-widget-factory", "Gtk3-widget-factory"),
       python, "gtk3-widget-factory"},
      {"then the Exec program against the executable", window("", "", ""), ProcessInfo{1, "viewer", "wrapper"},
       "org.example.Viewer"},
      {"a PyGObject program with its own WM_CLASS is no interpreter's", window("org.example.Lonely", "lonely", "Lonely"),
       python, nullptr},
      {"a NoDisplay entry is no guess by Exec", window("", "", ""), ProcessInfo{1, "helperd", "helperd"}, nullptr},
      {"no hint matches", window("org.other", "x", "X"), ProcessInfo{1, "x", "x"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DesktopEntry* hit = AppModel::match(entries, c.process, {&c.w});
    if (c.id) {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->id, c.id);
    } else {
      EXPECT_EQ(hit, nullptr) << hit->id;
    }
  }
}

// A process the agent started from an entry, or one that process started
// (past a wrapper script), belongs to that entry.
TEST(AppMatch, LaunchedFromAnEntry) {
  auto entry = [](std::string id, std::string wmClass, std::string program) {
    DesktopEntry e;
    e.id = id;
    e.name = id;
    e.startupWMClass = std::move(wmClass);
    e.program = std::move(program);
    return e;
  };
  const std::vector<DesktopEntry> entries = {entry("org.example.Viewer", "Viewer", "viewer"),
                                             entry("firefox-esr", "", "firefox-esr")};
  const DesktopEntry wrapped = entry("com.example.Tool", "", "tool-wrapper");
  const DesktopEntry python = entry("python3.11", "", "python3.11");
  auto window = [](std::string instance, std::string cls) {
    TopLevel t;
    t.wmInstance = std::move(instance);
    t.wmClass = std::move(cls);
    return t;
  };
  using Launched = LaunchedFrom;
  struct Case {
    const char* what;
    TopLevel w;
    ProcessInfo process;
    Launched launched;
    const char* id;
  } const cases[] = {
      {"the launched process, whatever its windows say", window("viewer", "Viewer"), {1, "viewer", "viewer"},
       Launched{&wrapped, true}, "com.example.Tool"},
      {"an interpreter's entry names what the agent started from it", window("x", "X"),
       {1, "python3.11", "python3"}, Launched{&python, true}, "python3.11"},
      {"its child with a Java runtime's WM_CLASS", window("sun-awt-X11-XFramePeer", "com-example-Main"),
       {1, "java", "java"}, Launched{&wrapped, false}, "com.example.Tool"},
      {"its child, before a guess by Exec", window("", ""), {1, "viewer", "viewer"}, Launched{&wrapped, false},
       "com.example.Tool"},
      {"its child whose windows name an entry of their own", window("Navigator", "firefox-esr"),
       {1, "firefox-esr", "firefox-esr"}, Launched{&wrapped, false}, "firefox-esr"},
      {"not launched: the hints as ever", window("", ""), {1, "viewer", "viewer"}, Launched{}, "org.example.Viewer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DesktopEntry* hit = AppModel::match(entries, c.process, {&c.w}, c.launched);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->id, c.id);
  }
}

TEST(AppMatch, NameWithoutAnEntry) {
  auto window = [](std::string instance, std::string cls) {
    TopLevel t;
    t.wmInstance = std::move(instance);
    t.wmClass = std::move(cls);
    return t;
  };
  const ProcessInfo python{1, "python3.11", "python3"};
  struct Case {
    const char* what;
    std::vector<TopLevel> windows;
    const char* name;
  } const cases[] = {
      {"the class", {window("gedit", "Gedit")}, "Gedit"},
      {"`python3 -c` with GLib.set_prgname: the instance", {window("notes-tool", "-c")}, "notes-tool"},
      {"a class-less window", {window("notes-tool", "")}, "notes-tool"},
      {"options in both halves name nothing: the next window", {window("-c", "-c"), window("notes", "Notes")},
       "Notes"},
      {"no window names it: the program", {window("-c", "-c"), window("", "")}, "python3.11"},
      {"no window at all", {}, "python3.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const TopLevel*> windows;
    for (const TopLevel& w : c.windows) windows.push_back(&w);
    EXPECT_EQ(AppModel::nameOf(nullptr, windows, python), c.name);
  }
  DesktopEntry notes;
  notes.name = "Notes";
  const TopLevel w = window("notes-tool", "-c");
  EXPECT_EQ(AppModel::nameOf(&notes, {&w}, python), "Notes");
}

}  // namespace
}  // namespace vantor::x11
