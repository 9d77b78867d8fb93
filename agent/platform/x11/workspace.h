#pragma once
// Running applications on X11 (see app_model.h and README.md).

#include "platform/workspace.h"
#include "platform/x11/app_model.h"

namespace vantor::x11 {

class X11Workspace : public WorkspaceService {
 public:
  explicit X11Workspace(AppModel& model) : model_(model) {}
  std::optional<RunningApp> frontmostApplication() override;
  std::vector<RunningApp> runningApplications() override;
  std::optional<RunningApp> runningApplication(pid_t pid) override;
  std::vector<RunningApp> runningApplications(const std::string& bundleId) override;

 private:
  AppModel& model_;
};

}  // namespace vantor::x11
