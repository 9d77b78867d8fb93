#pragma once
// The processes registered as applications on the AT-SPI bus, read
// straight from the registry over D-Bus. The bus is never started from
// here: when it is not running, no process is registered.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atspi/bus.h"

namespace vantor::atspi {

class A11yRegistry {
 public:
  std::vector<pid_t> applicationPids();

 private:
  std::mutex lock_;  // guards everything below
  A11yBus bus_;
  uint64_t generation_ = 0;                 // of the bus pidOfName_ describes
  std::map<std::string, pid_t> pidOfName_;  // unique bus names are never reused
};

}  // namespace vantor::atspi
