#pragma once
// The single writer of standard output and the diagnostic line writer.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vantor {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes all bytes or returns false (the reader of the stream is gone).
  virtual bool writeOut(std::string_view bytes) = 0;
  virtual void writeErr(std::string_view bytes) = 0;
};

// Unbuffered writes to two file descriptors.
class FdSink : public OutputSink {
 public:
  FdSink(int outFd, int errFd) : outFd_(outFd), errFd_(errFd) {}
  bool writeOut(std::string_view bytes) override;
  void writeErr(std::string_view bytes) override;

 private:
  int outFd_;
  int errFd_;
};

// True when the value holds only what JSON can carry: finite numbers, and
// null, booleans, text, arrays and objects of these.
bool isSerializable(const Json& value);

// Compact JSON, forward slashes as they are. Text that is not valid UTF-8
// (a window title, say) is written with replacement characters rather
// than making the whole line unwritable.
std::string toJsonLine(const Json& value);

class Output {
 public:
  explicit Output(OutputSink& sink) : sink_(sink) {}
  // One object as one line; an object that cannot be written as JSON gets
  // the fixed diagnostic instead and no line. Lines held back by
  // writeLineSoon go out first.
  void writeLine(const Json& object);
  // The same, but the line may wait for flush() so that replies to a run
  // of pipelined requests leave in one write. Only for replies whose next
  // reply follows within microseconds; whoever defers must flush.
  void writeLineSoon(const Json& object);
  // A line already written as JSON, line feed included: for fixed replies
  // sent often, built once.
  void writeSerializedLine(std::string_view line);
  void flush();
  // "vantor-agent: " + text, one write, no lock.
  void logLine(std::string_view text);
  // Called, on the writing thread, when standard output can no longer be
  // written.
  void setOnBrokenOutput(std::function<void()> fn) { onBroken_ = std::move(fn); }
  // Standard output was found closed without a write failing.
  void reportBroken() {
    if (onBroken_) onBroken_();
  }

 private:
  bool serialize(const Json& object, std::string& line);
  void emit(std::string_view line, bool soon);
  OutputSink& sink_;
  std::mutex outputLock_;  // guards every write to standard output, and pending_
  std::string pending_;
  std::function<void()> onBroken_;
};

}  // namespace vantor
