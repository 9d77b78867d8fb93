#pragma once
// The processes registered as applications on the AT-SPI bus, read
// straight from the registry over D-Bus. The bus is never started from
// here: when it is not running, no process is registered.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace vantor::x11 {

class A11yRegistry {
 public:
  ~A11yRegistry();
  std::vector<pid_t> applicationPids();

 private:
  GDBusConnection* bus();
  std::mutex lock_;  // guards everything below
  GDBusConnection* session_ = nullptr;
  GDBusConnection* a11y_ = nullptr;
  std::string address_;
  std::map<std::string, pid_t> pidOfName_;  // unique bus names are never reused
};

}  // namespace vantor::x11
