#include "core/agent.h"

#include <algorithm>
#include <cmath>

namespace vantor {

void Cancellation::cancel(int64_t upTo) {
  int64_t seen = watermark_.load();
  while (seen < upTo && !watermark_.compare_exchange_weak(seen, upTo)) {
  }
}

bool Cancellation::isCancelled(int64_t seq) const {
  if (stopping_.load()) return true;
  return seq > 0 && seq < watermark_.load();
}

void PendingReplies::add(int64_t seq, const Json& id) {
  std::lock_guard<std::recursive_timed_mutex> lock(lock_);
  pending_.emplace_back(seq, id);
}

void PendingReplies::answer(int64_t seq, const std::function<void()>& write) {
  std::lock_guard<std::recursive_timed_mutex> lock(lock_);
  write();
  // Requests are answered in the order they were read.
  if (!pending_.empty() && pending_.front().first == seq) {
    pending_.pop_front();
  } else {
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->first == seq) {
        pending_.erase(it);
        break;
      }
  }
}

std::vector<Json> PendingReplies::endAll(std::chrono::milliseconds wait) {
  // A writer stuck on a host that stops reading holds the lock; replies
  // could not be written then either.
  std::vector<Json> ids;
  if (!lock_.try_lock_for(wait)) return ids;
  // Never unlocked: no reply may follow.
  for (const auto& entry : pending_) ids.push_back(entry.second);
  return ids;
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

CommandScope::CommandScope(Agent& agent) : agent_(agent), outer_(agent.scope_) { agent.scope_ = this; }

CommandScope::~CommandScope() {
  agent_.scope_ = outer_;
  // Undo must not throw out of a destructor: what fails to post is lost,
  // the rest still runs.
  while (!holds_.empty()) {
    auto undo = std::move(holds_.back().second);
    holds_.pop_back();
    try {
      undo();
    } catch (...) {
    }
  }
  if (outer_) return;  // the outermost scope ends the command
  try {
    agent_.platform.events().endOfCommand();
  } catch (...) {
  }
}

void CommandScope::hold(const std::string& name, std::function<void()> undo) {
  let(name);
  holds_.emplace_back(name, std::move(undo));
}

void CommandScope::let(const std::string& name) {
  for (auto it = holds_.begin(); it != holds_.end(); ++it)
    if (it->first == name) {
      holds_.erase(it);
      return;
    }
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
