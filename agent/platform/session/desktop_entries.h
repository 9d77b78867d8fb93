#pragma once
// XDG desktop entries: an application's "bundle". Searched in
// $XDG_DATA_HOME/applications (default ~/.local/share/applications), then
// each $XDG_DATA_DIRS folder (default /usr/local/share:/usr/share) +
// /applications; an entry's id is its path below that folder with "/"
// turned into "-" and ".desktop" removed, and the first folder that has an
// id wins. Files are read by GLib's GDesktopAppInfo, so an entry is what
// GLib and gtk-launch take for an application: Type=Application, a Name,
// not Hidden, its TryExec and Exec programs installed.
//
// The index is read once and kept current from inotify notices on the
// folders (and on the nearest existing parent of a folder that does not
// exist yet): a request re-reads it only after something changed there,
// including a file edited in place.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor::session {

struct DesktopEntry {
  std::string id;    // "gtk3-widget-factory"
  std::string path;  // "/usr/share/applications/gtk3-widget-factory.desktop"
  std::string name;
  std::string startupWMClass;
  std::string program;  // the base name of the program Exec runs
  std::string exec;     // the Exec line, unescaped; empty for D-Bus-only entries
  bool noDisplay = false;
};

class DesktopEntries {
 public:
  DesktopEntries() = default;
  ~DesktopEntries();
  DesktopEntries(const DesktopEntries&) = delete;
  DesktopEntries& operator=(const DesktopEntries&) = delete;

  // Every entry, in search order; shared so that callers may keep it while
  // the index is rebuilt.
  std::shared_ptr<const std::vector<DesktopEntry>> all();

  // The application folders, in search order.
  static std::vector<std::string> folders();
  // One entry file; none when GLib does not take it for an application.
  // The id is the file's base name until a folder search gives it its own.
  static std::optional<DesktopEntry> load(const std::string& path);
  // The program of an argument vector: its first word past "env" and
  // env's options and VAR=value words, as a base name.
  static std::string programOf(const std::vector<std::string>& argv);
  // Interpreters and launchers (python3.11, sh, env, flatpak, ...): the
  // program they run is someone else's, so it never tells who a process is.
  static bool isLauncher(const std::string& program);
  // The argument vector an entry's Exec line asks for when it is opened
  // with no files: split by GLib's rules (quotes and backslashes, nothing
  // else), field codes removed, %c the entry's name, %k its path, %% a %.
  // Empty when the line cannot be split.
  static std::vector<std::string> launchArguments(const DesktopEntry& entry);

 private:
  bool changed();  // lock held
  void watch(const std::string& folder, bool exists);
  std::mutex lock_;  // guards entries_ and notices_
  std::shared_ptr<const std::vector<DesktopEntry>> entries_;
  int notices_ = -1;  // inotify descriptor; -1 when it could not be made
};

}  // namespace vantor::session
