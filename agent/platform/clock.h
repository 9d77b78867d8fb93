#pragma once
#include <cstdint>

namespace vantor {

// Time is part of the seam so that pauses can be checked exactly and tests
// run without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time in microseconds; only differences are meaningful.
  virtual int64_t nowMicros() = 0;
  // Blocks the calling thread; non-positive values return at once.
  virtual void sleepMicros(int64_t micros) = 0;
};

}  // namespace vantor
