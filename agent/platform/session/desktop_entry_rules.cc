// The rules about desktop entries that need no GLib: where they are
// searched and which program a command line runs. Kept apart so that the
// agent's executable can use them without loading GLib.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/session/desktop_entries.h"
#include "platform/session/processes.h"

namespace vantor::session {
namespace {

}  // namespace

std::vector<std::string> DesktopEntries::folders() {
  std::vector<std::string> out;
  const char* home = getenv("XDG_DATA_HOME");
  if (home && *home) {
    out.push_back(std::string(home) + "/applications");
  } else if (const char* h = getenv("HOME"); h && *h) {
    out.push_back(std::string(h) + "/.local/share/applications");
  }
  const char* dirs = getenv("XDG_DATA_DIRS");
  std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty()) out.push_back(dir + "/applications");
  return out;
}

std::string DesktopEntries::programOf(const std::vector<std::string>& argv) {
  size_t i = 0;
  if (i < argv.size() && baseName(argv[i]) == "env") {
    ++i;
    for (; i < argv.size(); ++i) {
      const std::string& word = argv[i];
      if (word == "-u" || word == "-C" || word == "--unset" || word == "--chdir") {
        ++i;  // its argument follows
        continue;
      }
      if (word.find('=') == std::string::npos && word.rfind('-', 0) != 0) break;
    }
  }
  return i < argv.size() ? baseName(argv[i]) : "";
}

bool DesktopEntries::isLauncher(const std::string& program) {
  // Compared without a version suffix: python3.11, perl5.36, lua5.4.
  static constexpr std::array<std::string_view, 34> kLaunchers = {
      "python", "perl",   "ruby",   "node", "nodejs", "gjs",  "lua",      "luajit",  "tclsh",
      "wish",   "php",    "java",   "mono", "wine",   "wine64", "electron", "sh",    "bash",
      "dash",   "zsh",    "ksh",    "csh",  "tcsh",   "fish", "env",      "flatpak", "snap",
      "sudo",   "pkexec", "xdg-open", "gtk-launch", "gio", "exo-open", "firejail"};
  std::string_view name = program;
  const auto versionAt = name.find_last_not_of("0123456789.-_");
  std::string_view stem = name.substr(0, versionAt == std::string_view::npos ? 0 : versionAt + 1);
  return std::find(kLaunchers.begin(), kLaunchers.end(), name) != kLaunchers.end() ||
         std::find(kLaunchers.begin(), kLaunchers.end(), stem) != kLaunchers.end();
}

}  // namespace vantor::session
