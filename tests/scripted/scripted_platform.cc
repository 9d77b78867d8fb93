#include "scripted/scripted_platform.h"

#include <stdexcept>

namespace vantor::testing {

int64_t ScriptedClock::nowMicros() {
  std::lock_guard<std::mutex> lock(lock_);
  return now_;
}

void ScriptedClock::sleepMicros(int64_t micros) {
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(lock_);
    sleeps_.push_back(micros);
    if (micros > 0) now_ += micros;
    total = now_;
  }
  if (onSleep) onSleep(total);
}

std::vector<int64_t> ScriptedClock::sleeps() {
  std::lock_guard<std::mutex> lock(lock_);
  return sleeps_;
}

std::optional<Point> ScriptedEvents::pointerLocation() { return pointer; }

std::optional<SyntheticEvent> ScriptedEvents::createMouseEvent(EventType type, Point at, uint32_t button) {
  if (failCreation) return std::nullopt;
  return SyntheticEvent::mouse(type, at, button);
}

std::optional<SyntheticEvent> ScriptedEvents::createKeyboardEvent(uint16_t keyCode, bool down) {
  if (failCreation || failKeyCode == keyCode) return std::nullopt;
  return SyntheticEvent::key(keyCode, down);
}

std::optional<SyntheticEvent> ScriptedEvents::createScrollEvent(ScrollUnit unit, int32_t vertical, int32_t horizontal) {
  if (failCreation) return std::nullopt;
  return SyntheticEvent::scroll(unit, vertical, horizontal);
}

void ScriptedEvents::post(const SyntheticEvent& event) {
  posted.push_back({event, clock_.nowMicros()});
  if (eventsMovePointer && event.type != EventType::KeyDown && event.type != EventType::KeyUp &&
      event.type != EventType::ScrollWheel)
    pointer = event.location;
  if (onPost) onPost(event);
}

ScriptedDisplay& ScriptedDisplays::add(uint32_t id, Rect bounds, double scale, std::string name) {
  ScriptedDisplay d;
  d.id = id;
  d.bounds = bounds;
  d.pixelWidth = bounds.size.width * scale;
  ScreenEntry s;
  s.displayId = id;
  s.name = std::move(name);
  s.frame = bounds;
  d.screen = s;
  if (displays.empty()) mainId = id;
  displays.push_back(d);
  return displays.back();
}

std::optional<std::vector<uint32_t>> ScriptedDisplays::activeDisplayList() {
  if (listFails) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const auto& d : displays) ids.push_back(d.id);
  return ids;
}

Rect ScriptedDisplays::displayBounds(uint32_t displayId) {
  for (const auto& d : displays)
    if (d.id == displayId) return d.bounds;
  return Rect::null();
}

std::optional<double> ScriptedDisplays::displayModePixelWidth(uint32_t displayId) {
  for (const auto& d : displays)
    if (d.id == displayId) return d.pixelWidth;
  return std::nullopt;
}

std::vector<ScreenEntry> ScriptedDisplays::screens() {
  std::vector<ScreenEntry> out;
  for (const auto& d : displays)
    if (d.screen) out.push_back(*d.screen);
  return out;
}

std::optional<std::vector<WindowInfo>> ScriptedWindows::windowList(uint32_t options) {
  optionsAsked.push_back(options);
  if (fails) return std::nullopt;
  return list;
}

WindowInfo ScriptedWindows::window(int64_t number, int64_t pid, Rect bounds, int64_t layer, std::string owner,
                                   std::string title) {
  return WindowInfo{number, pid, std::move(owner), std::move(title), layer, 1.0, bounds};
}

std::optional<RunningApp> ScriptedWorkspace::frontmostApplication() {
  if (!frontmostPid) return std::nullopt;
  return runningApplication(*frontmostPid);
}

std::optional<RunningApp> ScriptedWorkspace::runningApplication(pid_t pid) {
  for (const auto& a : apps)
    if (a.pid == pid) return a;
  return std::nullopt;
}

std::vector<RunningApp> ScriptedWorkspace::runningApplications(const std::string& bundleId) {
  std::vector<RunningApp> out;
  for (const auto& a : apps)
    if (a.bundleId && *a.bundleId == bundleId) out.push_back(a);
  return out;
}

AccessibilityService& ScriptedPlatform::accessibility() {
  if (!accessibilityService) throw std::logic_error("no scripted accessibility tree was set up");
  return *accessibilityService;
}

CaptureService& ScriptedPlatform::capture() {
  if (!captureService) throw std::logic_error("no scripted capture was set up");
  return *captureService;
}

TextRecognizer& ScriptedPlatform::textRecognizer() {
  if (!recognizer) throw std::logic_error("no scripted recogniser was set up");
  return *recognizer;
}

std::optional<std::string> ScriptedWorkspace::applicationPath(const std::string& bundleId) {
  const auto it = pathOfBundleId.find(bundleId);
  if (it == pathOfBundleId.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ScriptedWorkspace::legacyFullPath(const std::string& name) {
  const auto it = legacyPaths.find(name);
  if (it == legacyPaths.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> ScriptedWorkspace::homeFolder(const std::string& user) {
  const auto it = homes.find(user);
  if (it == homes.end()) return std::nullopt;
  return it->second;
}

std::optional<BundleInfo> ScriptedWorkspace::bundle(const std::string& path) {
  const auto it = bundles.find(path);
  if (it == bundles.end()) return std::nullopt;
  return it->second;
}

OpenOutcome ScriptedWorkspace::openApplication(const std::string& path, int64_t timeoutMicros) {
  opened.push_back({path, timeoutMicros});
  if (onOpen) return onOpen(path);
  OpenOutcome out;
  for (RunningApp& app : apps) {
    if (app.bundlePath && *app.bundlePath == path) {
      frontmostPid = app.pid;
      out.app = app;
      return out;
    }
  }
  out.error = "no application at " + path;
  return out;
}

}  // namespace vantor::testing
