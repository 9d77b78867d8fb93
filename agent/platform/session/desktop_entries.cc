#include "platform/session/desktop_entries.h"
#include "platform/session/processes.h"

#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

namespace vantor::session {
namespace {

// Deep enough for any real tree of entries, shallow enough that a link loop
// ends.
constexpr int kMaxDepth = 4;

// Events that can change what a folder holds or what a file in it says.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Watched on the parent of a folder that does not exist yet.
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfo = std::unique_ptr<GDesktopAppInfo, Unref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

struct StrvFree {
  void operator()(char** v) const { g_strfreev(v); }
};

std::string keyString(GDesktopAppInfo* info, const char* key) {
  GString_ value(g_desktop_app_info_get_string(info, key));
  return value ? value.get() : "";
}

bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Visits a folder and its subfolders, watching each; files as
// (id prefix + name, path), sorted within a folder so ids are stable.
void walk(const std::string& folder, const std::string& prefix, int depth,
          const std::function<void(const std::string&)>& watchFolder,
          std::vector<std::pair<std::string, std::string>>* files) {
  watchFolder(folder);
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, bool>> names;  // name, is a folder
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folderEntry = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) folderEntry = isFolder(folder + "/" + name);
    names.push_back({name, folderEntry});
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const auto& [name, folderEntry] : names) {
    const std::string path = folder + "/" + name;
    if (folderEntry) {
      if (depth < kMaxDepth) walk(path, prefix + name + "-", depth + 1, watchFolder, files);
    } else if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) {
      files->push_back({prefix + name.substr(0, name.size() - 8), path});
    }
  }
}

}  // namespace

DesktopEntries::~DesktopEntries() {
  if (notices_ >= 0) close(notices_);
}

std::optional<DesktopEntry> DesktopEntries::load(const std::string& path) {
  AppInfo info(g_desktop_app_info_new_from_filename(path.c_str()));
  // GLib lets a nameless entry through; the standard requires a Name.
  if (!info || g_desktop_app_info_get_is_hidden(info.get()) || !g_desktop_app_info_has_key(info.get(), "Name"))
    return std::nullopt;
  DesktopEntry e;
  e.path = path;
  e.id = baseName(path);
  if (e.id.size() > 8 && e.id.compare(e.id.size() - 8, 8, ".desktop") == 0) e.id.resize(e.id.size() - 8);
  e.name = keyString(info.get(), "Name");
  if (const char* localized = g_app_info_get_name(G_APP_INFO(info.get()))) e.name = localized;
  if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(info.get())) e.startupWMClass = wmClass;
  e.exec = keyString(info.get(), "Exec");
  e.noDisplay = g_desktop_app_info_get_nodisplay(info.get());
  int argc = 0;
  char** argv = nullptr;
  if (!e.exec.empty() && g_shell_parse_argv(e.exec.c_str(), &argc, &argv, nullptr)) {
    std::unique_ptr<char*, StrvFree> owned(argv);
    e.program = programOf(std::vector<std::string>(argv, argv + argc));
  }
  return e;
}

std::vector<std::string> DesktopEntries::launchArguments(const DesktopEntry& entry) {
  int argc = 0;
  char** argv = nullptr;
  if (entry.exec.empty() || !g_shell_parse_argv(entry.exec.c_str(), &argc, &argv, nullptr)) return {};
  std::unique_ptr<char*, StrvFree> owned(argv);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    // A word that is only a file or URL code stands for the files opened;
    // there are none, so it goes altogether.
    if (word.size() == 2 && word[0] == '%' && std::string_view("fFuUdDnNvmi").find(word[1]) != std::string_view::npos)
      continue;
    std::string expanded;
    for (size_t k = 0; k < word.size(); ++k) {
      if (word[k] != '%' || k + 1 == word.size()) {
        expanded += word[k];
        continue;
      }
      switch (word[++k]) {
        case '%': expanded += '%'; break;
        case 'c': expanded += entry.name; break;
        case 'k': expanded += entry.path; break;
        default: break;  // every other code expands to nothing here
      }
    }
    out.push_back(std::move(expanded));
  }
  if (out.empty()) return {};
  return out;
}

void DesktopEntries::watch(const std::string& folder, bool exists) {
  if (notices_ < 0) return;
  if (exists) {
    inotify_add_watch(notices_, folder.c_str(), kFolderEvents);
    return;
  }
  // The folder may be made later: watch the nearest parent there is.
  std::string parent = folder;
  while (true) {
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos) return;
    parent = slash == 0 ? "/" : parent.substr(0, slash);
    if (isFolder(parent)) {
      inotify_add_watch(notices_, parent.c_str(), kParentEvents);
      return;
    }
    if (parent == "/") return;
  }
}

bool DesktopEntries::changed() {
  if (notices_ < 0) return true;  // without notices, never trust the index
  alignas(inotify_event) char buffer[16384];
  bool any = false;
  // Drain every queued notice; any one of them (an overflow included) means
  // the index may be out of date.
  while (true) {
    const ssize_t n = read(notices_, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
  }
  return any;
}

std::shared_ptr<const std::vector<DesktopEntry>> DesktopEntries::all() {
  std::lock_guard<std::mutex> guard(lock_);
  if (entries_ && !changed()) return entries_;
  // Fresh watches before the folders are read, so a change made while
  // reading is noticed next time rather than lost.
  if (notices_ >= 0) close(notices_);
  notices_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& folder : folders()) {
    if (!isFolder(folder)) {
      watch(folder, false);
      continue;
    }
    walk(folder, "", 0, [this](const std::string& f) { watch(f, true); }, &files);
  }
  auto entries = std::make_shared<std::vector<DesktopEntry>>();
  std::set<std::string> seen;
  for (const auto& [id, path] : files) {
    // The first folder that has an id decides, even when its entry is
    // hidden or not an application (that is how a user hides a system one).
    if (!seen.insert(id).second) continue;
    auto e = load(path);
    if (!e) continue;
    e->id = id;
    entries->push_back(std::move(*e));
  }
  entries_ = entries;
  return entries_;
}

}  // namespace vantor::session
