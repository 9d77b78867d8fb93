#pragma once
// The JSON-lines request loop of server mode, and one-shot mode.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/agent.h"
#include "core/json.h"
#include "core/threads.h"

namespace vantor {

// Runs the body and writes its result or failure as the response envelope
// (held back for Output::flush when soon is set).
void respond(Agent& agent, const Json& id, const std::function<Json()>& body, bool soon = false);

// The reader's side of server mode: numbers each line, answers malformed
// lines and cancels itself, and queues every other request on `work`.
class RequestLoop {
 public:
  RequestLoop(Agent& agent, WorkQueue& work);
  void writeReady();
  // One line with its terminator removed. False when no further line can
  // be numbered; the caller then ends input.
  bool onLine(std::string_view line);
  // End of input: releases held buttons on the work queue once every
  // earlier request has answered, and returns after that.
  void onEndOfInput();
  int64_t sequence() const { return sequence_; }

 private:
  Agent& agent_;
  WorkQueue& work_;
  int64_t sequence_ = 0;  // reader thread only
};

// Strips the white space the request loop ignores around a line: space,
// tab and the other horizontal space characters.
std::string_view trimLine(std::string_view line);

// Reads fd line by line (LF or CRLF) into the loop until end of input.
void readLines(int fd, RequestLoop& loop);

// One-shot mode's parameter object: the JSON object given, or {}.
Json oneShotParams(const std::string* text);

}  // namespace vantor
