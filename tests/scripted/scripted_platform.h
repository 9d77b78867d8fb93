#pragma once
// An in-memory desktop for tests: every service of the platform seam,
// backed by plain data the test sets up, with a recorder of every posted
// event and a clock that advances only when someone sleeps.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantor::testing {

class ScriptedClock : public Clock {
 public:
  int64_t nowMicros() override;
  void sleepMicros(int64_t micros) override;
  // Every sleep asked for, in order.
  std::vector<int64_t> sleeps();
  // Runs after each sleep (to cancel mid-wait, move the pointer, ...).
  std::function<void(int64_t totalMicros)> onSleep;

 private:
  std::mutex lock_;
  int64_t now_ = 1'000'000;
  std::vector<int64_t> sleeps_;
};

struct PostedEvent {
  SyntheticEvent event;
  int64_t postedAtMicros;
};

class ScriptedEvents : public EventService {
 public:
  explicit ScriptedEvents(ScriptedClock& clock) : clock_(clock) {}
  std::optional<Point> pointerLocation() override;
  std::optional<SyntheticEvent> createMouseEvent(EventType type, Point at, uint32_t button) override;
  std::optional<SyntheticEvent> createKeyboardEvent(uint16_t keyCode, bool down) override;
  std::optional<SyntheticEvent> createScrollEvent(ScrollUnit unit, int32_t vertical, int32_t horizontal) override;
  void post(const SyntheticEvent& event) override;
  void endOfCommand() override { ++commandsEnded; }

  // Setup and record.
  std::optional<Point> pointer = Point{0, 0};  // none: the position cannot be read
  bool failCreation = false;                   // every create* returns none
  std::optional<uint16_t> failKeyCode;         // key events of this code are not created
  std::vector<PostedEvent> posted;
  int commandsEnded = 0;
  // Mouse events move the pointer, as on a real desktop.
  bool eventsMovePointer = true;
  // Runs after each post (to cancel mid-command, say).
  std::function<void(const SyntheticEvent&)> onPost;

 private:
  ScriptedClock& clock_;
};

class ScriptedPermissions : public PermissionService {
 public:
  bool accessibilityTrusted() override { return accessibility; }
  bool requestAccessibility() override {
    ++accessibilityRequests;
    if (onRequest) onRequest();
    if (grantOnRequest) accessibility = true;
    return accessibility;
  }
  bool screenCaptureAccess() override { return screenRecording; }
  bool requestScreenCaptureAccess() override {
    ++screenRecordingRequests;
    return screenRecording;
  }
  bool postEventAccess() override { return postEvents; }

  bool accessibility = true;
  bool screenRecording = true;
  bool postEvents = true;
  bool grantOnRequest = false;
  int accessibilityRequests = 0;
  int screenRecordingRequests = 0;
  std::function<void()> onRequest;  // runs inside requestAccessibility
};

struct ScriptedDisplay {
  uint32_t id = 0;
  Rect bounds;
  std::optional<double> pixelWidth;  // none: the display has no mode
  std::optional<ScreenEntry> screen; // none: no screen entry for it
};

class ScriptedDisplays : public DisplayService {
 public:
  std::optional<std::vector<uint32_t>> activeDisplayList() override;
  uint32_t mainDisplayId() override { return mainId; }
  Rect displayBounds(uint32_t displayId) override;
  std::optional<double> displayModePixelWidth(uint32_t displayId) override;
  std::vector<ScreenEntry> screens() override;

  std::vector<ScriptedDisplay> displays;
  uint32_t mainId = 0;
  bool listFails = false;
  // Adds a display of scale `scale` (pixel width = width * scale) with a
  // screen entry of the given name.
  ScriptedDisplay& add(uint32_t id, Rect bounds, double scale = 1, std::string name = "");
};

class ScriptedWindows : public WindowService {
 public:
  std::optional<std::vector<WindowInfo>> windowList(uint32_t options) override;
  // Front to back.
  std::vector<WindowInfo> list;
  bool fails = false;
  std::vector<uint32_t> optionsAsked;
  // An entry with every member.
  static WindowInfo window(int64_t number, int64_t pid, Rect bounds, int64_t layer = 0, std::string owner = "",
                           std::string title = "");
};

class ScriptedWorkspace : public WorkspaceService {
 public:
  std::optional<RunningApp> frontmostApplication() override;
  std::vector<RunningApp> runningApplications() override { return apps; }
  std::optional<RunningApp> runningApplication(pid_t pid) override;
  std::vector<RunningApp> runningApplications(const std::string& bundleId) override;

  std::optional<std::string> applicationPath(const std::string& bundleId) override;
  std::optional<std::string> legacyFullPath(const std::string& name) override;
  std::vector<std::string> applicationFolders() override { return folders; }
  std::string bundleExtension() override { return ".app"; }
  std::optional<std::string> homeFolder(const std::string& user) override;
  bool fileExists(const std::string& path) override { return files.count(path) > 0; }
  std::optional<BundleInfo> bundle(const std::string& path) override;
  OpenOutcome openApplication(const std::string& path, int64_t timeoutMicros) override;

  std::vector<RunningApp> apps;
  std::optional<pid_t> frontmostPid;
  // Application locations.
  std::map<std::string, std::string> pathOfBundleId;
  std::map<std::string, std::string> legacyPaths;  // name -> path
  std::vector<std::string> folders;
  std::map<std::string, std::string> homes = {{"", "/Users/me"}};  // user ("" is the current one) -> home
  std::set<std::string> files;                                       // paths that exist
  std::map<std::string, BundleInfo> bundles;                         // path -> what it says
  // Opening: the outcome is what onOpen answers (by default the running
  // application whose bundle is at the path, made frontmost); every path
  // opened and its time limit are recorded.
  std::function<OpenOutcome(const std::string& path)> onOpen;
  std::vector<std::pair<std::string, int64_t>> opened;
};

class ScriptedPlatform : public Platform {
 public:
  ScriptedPlatform() : events_(clock_) {}
  Clock& clock() override { return clock_; }
  PermissionService& permissions() override { return permissions_; }
  EventService& events() override { return events_; }
  DisplayService& displays() override { return displays_; }
  WindowService& windows() override { return windows_; }
  WorkspaceService& workspace() override { return workspace_; }
  AccessibilityService& accessibility() override;
  CaptureService& capture() override;
  TextRecognizer& textRecognizer() override;

  ScriptedClock& scriptedClock() { return clock_; }
  ScriptedEvents& scriptedEvents() { return events_; }
  ScriptedPermissions& scriptedPermissions() { return permissions_; }
  ScriptedDisplays& scriptedDisplays() { return displays_; }
  ScriptedWindows& scriptedWindows() { return windows_; }
  ScriptedWorkspace& scriptedWorkspace() { return workspace_; }

  // Services a later part of the desktop fills in.
  AccessibilityService* accessibilityService = nullptr;
  CaptureService* captureService = nullptr;
  TextRecognizer* recognizer = nullptr;

 private:
  ScriptedClock clock_;
  ScriptedEvents events_;
  ScriptedPermissions permissions_;
  ScriptedDisplays displays_;
  ScriptedWindows windows_;
  ScriptedWorkspace workspace_;
};

}  // namespace vantor::testing
