#pragma once
// When an application's cache (org.a11y.atspi.Cache.GetItems: role, name,
// description, states, interfaces and children of every object in one
// call) is read, and what it gives an element's memo. See README.md,
// "Speed".

#include <chrono>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/atspi/dbus.h"
#include "platform/atspi/element.h"

namespace vantor::atspi {

// What the application's cache interface tells of one of its objects.
struct CacheItem {
  uint32_t role = 0;
  uint64_t states = 0;
  unsigned ifaces = 0;
  std::string name, description;
  int childCount = -1;
  std::vector<std::pair<int, std::string>> children;  // index in parent, path
};

// Every object the application has made accessible, by path, from one
// GetItems call; read once per observation.
struct AppCache {
  uint64_t epoch = 0;
  std::unordered_map<std::string, CacheItem> items;
};

// What reading an application's cache cost the last time.
struct CacheCost {
  std::chrono::steady_clock::duration took{};
  bool timedOut = false;
  std::chrono::steady_clock::time_point at;
};

class CachePolicy {
 public:
  explicit CachePolicy(Bus& bus) : bus_(bus) {}
  // Reads the application's cache once in the observation epoch, if it is
  // worth it after `outlined` elements read ahead; true when it asked.
  bool load(const std::string& bus, int timeoutMs, uint64_t epoch, size_t outlined);
  // What the observation's cache holds of the element, into its memo.
  void fill(const Node& n, uint64_t epoch, Memo& m) const;

 private:
  bool worthReading(const std::string& bus, size_t outlined);
  Bus& bus_;
  std::map<std::string, AppCache> caches_;  // by application bus name
  std::map<std::string, CacheCost> costs_;  // likewise
};

}  // namespace vantor::atspi
