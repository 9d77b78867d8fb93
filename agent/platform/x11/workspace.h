#pragma once
// Running applications on X11 (see app_model.h and README.md), where they
// are installed (desktop entries) and how they are opened.

#include "platform/workspace.h"
#include "platform/x11/app_model.h"
#include "platform/session/launch.h"

namespace vantor::x11 {

class X11Workspace : public WorkspaceService {
 public:
  explicit X11Workspace(AppModel& model) : model_(model) {}
  std::optional<RunningApp> frontmostApplication() override;
  std::vector<RunningApp> runningApplications() override;
  std::optional<RunningApp> runningApplication(pid_t pid) override;
  std::vector<RunningApp> runningApplications(const std::string& bundleId) override;

  std::optional<std::string> applicationPath(const std::string& bundleId) override;
  std::optional<std::string> legacyFullPath(const std::string& name) override;
  std::vector<std::string> applicationFolders() override { return session::DesktopEntries::folders(); }
  std::string bundleExtension() override { return ".desktop"; }
  std::optional<std::string> homeFolder(const std::string& user) override;
  bool fileExists(const std::string& path) override;
  std::optional<BundleInfo> bundle(const std::string& path) override;
  OpenOutcome openApplication(const std::string& path, int64_t timeoutMicros) override;

 private:
  // The desktop entry at a path: from the index (with its desktop-file id)
  // when it is one of the installed entries, else read on its own.
  std::optional<session::DesktopEntry> entryAt(const std::string& path);
  // Activates the application's front window; false when it has none.
  bool activate(const Model& model, pid_t pid);
  OpenOutcome launch(const std::string& path, const std::optional<session::DesktopEntry>& entry, int64_t timeoutMicros);

  AppModel& model_;
  session::Reaper reaper_;
};

}  // namespace vantor::x11
