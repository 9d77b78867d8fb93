#include "core/agent.h"

#include <algorithm>
#include <cmath>

namespace vantor {

void Cancellation::cancel(int64_t upTo) {
  std::lock_guard<std::mutex> lock(lock_);
  watermark_ = std::max(watermark_, upTo);
}

bool Cancellation::isCancelled(int64_t seq) {
  std::lock_guard<std::mutex> lock(lock_);
  return seq < watermark_;
}

int64_t Cancellation::watermark() {
  std::lock_guard<std::mutex> lock(lock_);
  return watermark_;
}

void HeldButtons::add(const std::string& name, Point at) {
  std::lock_guard<std::mutex> lock(heldLock_);
  held_[name] = at;
}

void HeldButtons::remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(heldLock_);
  held_.erase(name);
}

bool HeldButtons::contains(const std::string& name) {
  std::lock_guard<std::mutex> lock(heldLock_);
  return held_.count(name) != 0;
}

std::map<std::string, Point> HeldButtons::take() {
  std::lock_guard<std::mutex> lock(heldLock_);
  std::map<std::string, Point> taken;
  taken.swap(held_);
  return taken;
}

void Agent::releaseHeld() {
  // Taken under the lock, posted without it.
  const auto taken = heldButtons.take();
  EventService& events = platform.events();
  for (const auto& [name, pressedAt] : taken) {
    EventType type;
    uint32_t button;
    if (name == "left") {
      type = EventType::LeftMouseUp, button = 0;
    } else if (name == "right") {
      type = EventType::RightMouseUp, button = 1;
    } else if (name == "middle") {
      type = EventType::OtherMouseUp, button = 2;
    } else {
      continue;
    }
    // Released where the pointer is now, not where it was pressed.
    const Point at = events.pointerLocation().value_or(Point{0, 0});
    auto event = events.createMouseEvent(type, at, button);
    if (!event) continue;
    event->setFlags(0);
    event->setIntegerField(EventField::ClickState, 1);
    event->setIntegerField(EventField::SourceUserData, USER_DATA_TAG);
    events.post(*event);
  }
  if (!taken.empty()) events.endOfCommand();
}

void Job::check() const {
  if (cancellable && agent && agent->cancellation.isCancelled(seq)) throw HelperError(code::kCancelled, "stopped");
}

void Job::sleep(double ms) const {
  double remaining = ms;
  Clock* clock = agent ? &agent->platform.clock() : nullptr;
  while (remaining > 0) {
    check();
    const double slice = std::min(20.0, remaining);
    const auto micros = static_cast<int64_t>(slice * 1000.0);
    if (clock) clock->sleepMicros(micros);
    remaining -= slice;
  }
  check();
}

Json dry(Agent& agent, const std::string& description, Json extra) {
  agent.logLine("dry-run " + description);
  if (!extra.is_object()) extra = Json::object();
  extra["dryRun"] = true;
  return extra;
}

}  // namespace vantor
