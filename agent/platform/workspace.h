#pragma once
// Running applications and how to find, launch and activate them.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vantor {

enum class ActivationPolicy : int { Regular = 0, Accessory = 1, Prohibited = 2 };

struct RunningApp {
  pid_t pid = 0;
  std::optional<std::string> name;
  std::optional<std::string> bundleId;
  std::optional<std::string> bundlePath;  // the application's bundle (desktop entry) file
  ActivationPolicy policy = ActivationPolicy::Regular;
  bool active = false;
  bool hidden = false;
};

// Read on the main thread.
class WorkspaceService {
 public:
  virtual ~WorkspaceService() = default;
  virtual std::optional<RunningApp> frontmostApplication() = 0;
  // Every running application, all activation policies, in a stable order.
  virtual std::vector<RunningApp> runningApplications() = 0;
  virtual std::optional<RunningApp> runningApplication(pid_t pid) = 0;
  virtual std::vector<RunningApp> runningApplications(const std::string& bundleId) = 0;
};

}  // namespace vantor
