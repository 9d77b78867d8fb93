#pragma once
// The "screenshot" command: a display or a rectangle of it, scaled and
// encoded, returned inline or saved to a file, with an optional thumbnail
// and the text recognised in it.

#include <cstdint>
#include <set>
#include <string>

#include "core/agent.h"
#include "core/json.h"
#include "platform/capture.h"

namespace vantor {

// A capture that has not answered by then fails with "timeout".
inline constexpr double kCaptureTimeoutSeconds = 10;

// The screen inside rect (global points, on displayId) at the display's
// scale, without the windows of excludePids. Checks the Screen Recording
// permission first; fails with the capture's code and message.
Image captureRect(Agent& agent, const Rect& rect, uint32_t displayId, const std::set<pid_t>& excludePids);

// Writes bytes to path so that the file is either replaced whole or left as
// it was: a sibling temporary file renamed over it. Fails with "failed" and
// the system's reason.
void saveFile(const std::string& path, const std::vector<uint8_t>& bytes);

Json screenshot(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
