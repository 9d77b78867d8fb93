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

// What a bundle says about itself; any of it may be missing.
struct BundleInfo {
  std::optional<std::string> identifier;
  std::optional<std::string> displayName;  // the name shown to users, when it has its own
  std::optional<std::string> name;
};

// How a request to open an application ended.
struct OpenOutcome {
  bool timedOut = false;             // nothing was heard within the limit
  std::optional<RunningApp> app;     // the launched or activated application
  std::optional<std::string> error;  // the system's reason the open failed
};

// Read on the main thread, except where a method says otherwise.
class WorkspaceService {
 public:
  virtual ~WorkspaceService() = default;
  virtual std::optional<RunningApp> frontmostApplication() = 0;
  // Every running application, all activation policies, in a stable order.
  virtual std::vector<RunningApp> runningApplications() = 0;
  virtual std::optional<RunningApp> runningApplication(pid_t pid) = 0;
  virtual std::vector<RunningApp> runningApplications(const std::string& bundleId) = 0;

  // Application locations: bundles are files or folders named by path.
  // The bundle installed for an identifier; none when there is none.
  virtual std::optional<std::string> applicationPath(const std::string& bundleId) = 0;
  // The platform's own lookup of an application by a loose name.
  virtual std::optional<std::string> legacyFullPath(const std::string& name) = 0;
  // The folders searched by name, in order, and the file-name extension of
  // a bundle there (with its dot).
  virtual std::vector<std::string> applicationFolders() = 0;
  virtual std::string bundleExtension() = 0;
  // The home folder of the current user (empty name) or of a named one.
  virtual std::optional<std::string> homeFolder(const std::string& user) = 0;
  // Any thread: something (file or folder) exists at the path.
  virtual bool fileExists(const std::string& path) = 0;
  // Any thread: the bundle at a path; none when it is not a readable bundle.
  virtual std::optional<BundleInfo> bundle(const std::string& path) = 0;

  // Called on the work queue. Opens the application at a path: activates
  // its running instance, else launches it and activates it once it is up.
  // Returns once that is done or failed, or after timeoutMicros with
  // timedOut set; a launch it gives up on is not left half-started.
  virtual OpenOutcome openApplication(const std::string& path, int64_t timeoutMicros) = 0;
};

}  // namespace vantor
