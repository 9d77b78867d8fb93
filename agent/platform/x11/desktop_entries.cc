#include "platform/x11/desktop_entries.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vantor::x11 {
namespace {

std::vector<std::string> applicationFolders() {
  std::vector<std::string> out;
  const char* home = getenv("XDG_DATA_HOME");
  if (home && *home) {
    out.push_back(std::string(home) + "/applications");
  } else if (const char* h = getenv("HOME"); h && *h) {
    out.push_back(std::string(h) + "/.local/share/applications");
  }
  const char* dirs = getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::stringstream ss(list);
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty()) out.push_back(dir + "/applications");
  return out;
}

int64_t changeTime(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Visits a folder and its subfolders; files as (id prefix + name, path).
void walk(const std::string& folder, const std::string& prefix, int depth,
          std::vector<std::pair<std::string, int64_t>>* stamp,
          std::vector<std::pair<std::string, std::string>>* files) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    stamp->push_back({folder, -1});
    return;
  }
  stamp->push_back({folder, changeTime(st)});
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, bool>> names;  // name, is a folder
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folderEntry = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK)
      folderEntry = stat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    names.push_back({name, folderEntry});
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& [name, folderEntry] : names) {
    const std::string path = folder + "/" + name;
    if (folderEntry) {
      if (depth < 4) walk(path, prefix + name + "-", depth + 1, stamp, files);
    } else if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
      files->push_back({prefix + name.substr(0, name.size() - 8), path});
    }
  }
}

std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += v[i]; break;
    }
  }
  return out;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string DesktopEntries::programOf(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char ch = exec[i];
    if (ch == '"') {
      quoted = !quoted;
      any = true;
    } else if (ch == '\\' && quoted && i + 1 < exec.size()) {
      word += exec[++i];
    } else if ((ch == ' ' || ch == '\t') && !quoted) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += ch;
    }
  }
  if (any || !word.empty()) words.push_back(word);
  size_t i = 0;
  auto base = [](const std::string& w) {
    const size_t slash = w.rfind('/');
    return slash == std::string::npos ? w : w.substr(slash + 1);
  };
  if (i < words.size() && base(words[i]) == "env") {
    ++i;
    while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].rfind("-", 0) == 0)) ++i;
  }
  return i < words.size() ? base(words[i]) : "";
}

bool DesktopEntries::parse(const std::string& text, DesktopEntry* out) {
  std::stringstream ss(text);
  bool inMain = false;
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(ss, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    if (!keys.count(key)) keys[key] = unescape(trim(line.substr(eq + 1)));
  }
  auto flag = [&](const char* key) { return keys.count(key) && keys[key] == "true"; };
  if (keys.count("Type") && keys["Type"] != "Application") return false;
  if (flag("Hidden") || !keys.count("Name")) return false;
  out->name = keys["Name"];
  out->startupWMClass = keys.count("StartupWMClass") ? keys["StartupWMClass"] : "";
  out->program = keys.count("Exec") ? programOf(keys["Exec"]) : "";
  out->noDisplay = flag("NoDisplay");
  return true;
}

std::shared_ptr<const std::vector<DesktopEntry>> DesktopEntries::all() {
  std::vector<std::pair<std::string, int64_t>> stamp;
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& folder : applicationFolders()) walk(folder, "", 0, &stamp, &files);
  std::lock_guard<std::mutex> guard(lock_);
  if (entries_ && stamp == stamp_) return entries_;
  auto entries = std::make_shared<std::vector<DesktopEntry>>();
  std::set<std::string> seen;
  for (const auto& [id, path] : files) {
    if (!seen.insert(id).second) continue;  // shadowed by an earlier folder
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    DesktopEntry e;
    if (!parse(text.str(), &e)) continue;
    e.id = id;
    e.path = path;
    entries->push_back(std::move(e));
  }
  entries_ = entries;
  stamp_ = std::move(stamp);
  return entries_;
}

}  // namespace vantor::x11
