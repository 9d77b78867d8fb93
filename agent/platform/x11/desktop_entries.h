#pragma once
// XDG desktop entries: an application's "bundle". Searched in
// $XDG_DATA_HOME/applications (default ~/.local/share/applications), then
// each $XDG_DATA_DIRS folder (default /usr/local/share:/usr/share) +
// /applications; an entry's id is its path below that folder with "/"
// turned into "-" and ".desktop" removed, and the first folder that has an
// id wins. Hidden entries and entries that are not applications are
// ignored. The index is rebuilt when any of those folders changes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantor::x11 {

struct DesktopEntry {
  std::string id;    // "gtk3-widget-factory"
  std::string path;  // "/usr/share/applications/gtk3-widget-factory.desktop"
  std::string name;
  std::string startupWMClass;
  std::string program;  // the base name of the program Exec runs
  bool noDisplay = false;
};

class DesktopEntries {
 public:
  // Every entry, in search order; shared so that callers may keep it while
  // the index is rebuilt.
  std::shared_ptr<const std::vector<DesktopEntry>> all();

  // Parses one entry file; false when it is not a visible application.
  static bool parse(const std::string& text, DesktopEntry* out);
  // The program of an Exec line: its first word (quotes honoured), past
  // "env" and its VAR=value words, as a base name.
  static std::string programOf(const std::string& exec);

 private:
  std::mutex lock_;  // guards entries_ and stamp_
  std::shared_ptr<const std::vector<DesktopEntry>> entries_;
  std::vector<std::pair<std::string, int64_t>> stamp_;  // folder, change time
};

}  // namespace vantor::x11
