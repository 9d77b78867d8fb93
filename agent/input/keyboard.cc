#include "input/keyboard.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/params.h"
#include "input/primitives.h"
#include "text/text.h"

namespace vantor {
namespace {

constexpr size_t kMaxTypedCharacters = 20000;
constexpr int64_t kStandardPressMicros = 12000;
constexpr int64_t kBetweenPressesMicros = 30000;
constexpr double kMaxHoldMs = 10000;
constexpr double kLinePauseFloorMs = 10;

// Truncated toward zero and clamped to lo…hi, where values below `low`
// give lo; not a number gives the fallback.
int64_t clampedCount(const Json& params, const char* name, int64_t fallback, int64_t low, int64_t hi) {
  const auto v = num(params, name);
  if (!v || std::isnan(*v)) return fallback;
  if (*v >= static_cast<double>(hi)) return hi;
  if (*v < static_cast<double>(low)) return 1;
  return static_cast<int64_t>(std::trunc(*v));
}

int64_t micros(double ms) { return static_cast<int64_t>(ms * 1000.0); }

// Releases the modifiers however the command ends.
class ModifiersDown {
 public:
  ModifiersDown(Agent& agent, std::vector<std::string> names) : agent_(agent), names_(std::move(names)) {
    pressModifiers(agent_, names_, true);
  }
  ~ModifiersDown() { pressModifiers(agent_, names_, false); }
  ModifiersDown(const ModifiersDown&) = delete;
  ModifiersDown& operator=(const ModifiersDown&) = delete;

 private:
  Agent& agent_;
  std::vector<std::string> names_;
};

// A key-down and key-up pair with no pause between; nothing is posted when
// either cannot be made.
void pressAndRelease(Agent& agent, uint16_t code, const std::u16string& text) {
  auto down = agent.platform.events().createKeyboardEvent(code, true);
  auto up = agent.platform.events().createKeyboardEvent(code, false);
  if (!down || !up) return;
  for (auto* e : {&*down, &*up}) {
    e->setFlags(0);
    e->unicode = text;
  }
  post(agent, *down);
  post(agent, *up);
}

class Typist {
 public:
  Typist(Agent& agent, const Job& job, size_t chunk, double delayMs)
      : agent_(agent), job_(job), chunk_(chunk), delayMs_(delayMs), linePauseMs_(std::max(delayMs, kLinePauseFloorMs)) {}

  void character(const std::u16string& units) {
    if (units == u"\n" || units == u"\r\n" || units == u"\r") return realKey(kReturnKeyCode);
    if (units == u"\t") return realKey(kTabKeyCode);
    // A character wider than a chunk goes out alone, never split.
    if (pending_.size() + units.size() > chunk_) flush();
    pending_ += units;
  }

  void flush() {
    if (pending_.empty()) return;
    job_.check();
    pressAndRelease(agent_, kTextCarrierKeyCode, pending_);
    pending_.clear();
    if (delayMs_ > 0) agent_.platform.clock().sleepMicros(micros(delayMs_));
  }

 private:
  void realKey(uint16_t code) {
    flush();
    job_.check();
    pressAndRelease(agent_, code, u"");
    agent_.platform.clock().sleepMicros(micros(linePauseMs_));
  }

  Agent& agent_;
  const Job& job_;
  const size_t chunk_;
  const double delayMs_;
  const double linePauseMs_;
  std::u16string pending_;
};

}  // namespace

uint16_t keyCode(const Json& params) {
  const auto v = num(params, "keyCode");
  if (v && std::isfinite(*v)) {
    const double t = std::trunc(*v);
    if (t >= 0 && t <= 127) return static_cast<uint16_t>(t);
  }
  throw HelperError(code::kBadRequest, "keyCode (0\u2026127) is required");
}

Json key(Agent& agent, const Json& params, const Job& job) {
  const uint16_t code = keyCode(params);
  const auto names = modifiers(params);
  const int64_t repeat = clampedCount(params, "repeat", 1, 2, 50);
  const double holdMs = num(params, "holdMs").value_or(0);
  if (agent.dryRun)
    return dry(agent, "key " + std::to_string(code) + " " + formatModifiers(names) + " x" + std::to_string(repeat) +
                          " hold=" + formatNumber(holdMs));
  requirePostAccess(agent);

  // The command's scope lets the backend undo what it set up for delivery
  // (keys it still holds, keyboard-map bindings) however the command ends.
  const uint64_t flags = flagsOf(names);
  const double hold = std::min(holdMs, kMaxHoldMs);
  ModifiersDown held(agent, names);
  EventService& events = agent.platform.events();
  for (int64_t i = 0; i < repeat; ++i) {
    job.check();
    auto down = events.createKeyboardEvent(code, true);
    auto up = events.createKeyboardEvent(code, false);
    if (!down || !up) throw HelperError(code::kFailed, "could not create a key event");
    down->setFlags(flags);
    up->setFlags(flags);
    post(agent, *down);
    if (hold > 0) {
      try {
        job.sleep(hold);
      } catch (const HelperError&) {
        post(agent, *up);  // a key already down is released before failing
        throw;
      }
    } else {
      agent.platform.clock().sleepMicros(kStandardPressMicros);
    }
    post(agent, *up);
    if (i + 1 < repeat) agent.platform.clock().sleepMicros(kBetweenPressesMicros);
  }
  return Json::object();
}

Json typeText(Agent& agent, const Json& params, const Job& job) {
  const auto it = params.is_object() ? params.find("text") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string())
    throw HelperError(code::kBadRequest, "text is required");
  const std::string& text = it->get_ref<const std::string&>();
  const size_t count = text::graphemeCount(text, kMaxTypedCharacters + 1);
  if (count > kMaxTypedCharacters) throw HelperError(code::kBadRequest, "text is longer than 20 000 characters");
  if (agent.dryRun) return dry(agent, "type " + std::to_string(count) + " chars");
  requirePostAccess(agent);
  const auto chunk = static_cast<size_t>(clampedCount(params, "chunk", 12, 2, 20));
  const auto delay = num(params, "delayMs");
  const double delayMs = !delay || std::isnan(*delay) ? 10.0 : std::clamp(*delay, 0.0, 200.0);

  Typist typist(agent, job, chunk, delayMs);
  int64_t typed = 0;
  for (const auto& character : text::graphemesUtf16(text)) {
    typist.character(character);
    ++typed;
  }
  typist.flush();
  return Json{{"typed", typed}};
}

}  // namespace vantor
