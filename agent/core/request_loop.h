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

// Runs the body and turns its result or failure into the response
// envelope.
Json envelope(const Json& id, const std::function<Json()>& body);
// The envelope, written (held back for Output::flush when soon is set).
void respond(Agent& agent, const Json& id, const std::function<Json()>& body, bool soon = false);

// Nesting of arrays and objects deeper than this makes a line "not a JSON
// object": no request needs more than a few levels, and copying or
// writing a value recurses once per level.
inline constexpr size_t kMaxJsonDepth = 512;
// Longer lines are answered "not a JSON object" without being kept in
// memory.
inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// The text as a JSON object; discarded when it is not valid UTF-8 JSON,
// not an object, or nested deeper than kMaxJsonDepth.
Json parseObject(std::string_view text);

// The reader's side of server mode: numbers each line, answers malformed
// lines and cancels itself, and queues every other request on `work`.
class RequestLoop {
 public:
  RequestLoop(Agent& agent, WorkQueue& work);
  // Waits until the queue no longer runs anything of this loop's.
  ~RequestLoop();
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;
  void writeReady();
  // One line with its terminator removed. False when no further line can
  // be numbered; the caller then ends input.
  bool onLine(std::string_view line);
  // A line longer than kMaxLineBytes, already dropped.
  bool onOverlongLine();
  // Standard output can no longer be written (the host closed it).
  void onOutputGone();
  // End of input: releases held buttons on the work queue once every
  // earlier request has answered, and returns after that.
  void onEndOfInput();
  int64_t sequence() const { return sequence_; }

 private:
  Agent& agent_;
  WorkQueue& work_;
  int64_t sequence_ = 0;  // reader thread only
  size_t runSinceTrim_ = 0;    // work thread only
  size_t bytesSinceTrim_ = 0;  // work thread only
};

// Strips the white space the request loop ignores around a line: space,
// tab and the other horizontal space characters.
std::string_view trimLine(std::string_view line);

// Splits bytes into lines (LF or CRLF) for the loop, however they are cut
// into chunks. Lines longer than maxLine bytes are answered as malformed
// and never held whole.
class LineSplitter {
 public:
  // Called with each line, its terminator removed, or with `overlong` set
  // (and no text) for a line that passed maxLine and was dropped; false
  // when no further line is wanted.
  using LineFn = std::function<bool(std::string_view line, bool overlong)>;
  LineSplitter(RequestLoop& loop, size_t maxLine = kMaxLineBytes);
  LineSplitter(size_t maxLine, LineFn onLine) : onLine_(std::move(onLine)), maxLine_(maxLine) {}
  // False once no further line is wanted.
  bool feed(const char* data, size_t size);
  bool feed(std::string_view chunk) { return feed(chunk.data(), chunk.size()); }
  // End of input: a last line without a line feed is still a line.
  void finish();

 private:
  // A buffer grown by a long line is given back once that line has ended.
  static constexpr size_t kKeptCapacity = 65536;
  bool lineEnd(std::string_view line);
  LineFn onLine_;
  size_t maxLine_;
  std::string pending_;   // the start of a line not yet complete
  bool overlong_ = false;  // dropping the rest of a line past maxLine_
};

// Reads fd line by line (LF or CRLF) into the loop until end of input.
// When outFd is given, its closing by the reader at the other end is
// noticed while waiting for input. Lines longer than maxLine bytes are
// answered as malformed and never held whole.
void readLines(int fd, RequestLoop& loop, int outFd = -1, size_t maxLine = kMaxLineBytes);

// One-shot mode's parameter object: the JSON object given, or {}.
Json oneShotParams(const std::string* text);

}  // namespace vantor
