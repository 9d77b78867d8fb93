#pragma once
// Short text references ("e17") for the elements the agent describes.
// References are grouped by the observation that produced them; only the
// newest four groups stay live, so memory is bounded and a host acting on a
// stale observation is told to observe again. References are never reused.
// Thread-safe: every operation holds the lock and calls nothing outside.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/accessibility.h"

namespace vantor {

class RefStore {
 public:
  static constexpr size_t kMaxGroups = 4;

  // Starts a new observation and evicts the oldest beyond kMaxGroups,
  // releasing their element handles.
  void beginGroup() {
    std::vector<AXElementRef> released;  // dropped after the lock is let go
    {
      std::lock_guard<std::mutex> hold(lock_);
      groups_.emplace_back();
      while (groups_.size() > kMaxGroups) {
        for (const std::string& ref : groups_.front()) {
          const auto it = elements_.find(ref);
          if (it == elements_.end()) continue;
          released.push_back(std::move(it->second));
          elements_.erase(it);
        }
        groups_.pop_front();
      }
    }
  }

  // A fresh reference for the element, in the current group.
  std::string add(AXElementRef element) {
    std::lock_guard<std::mutex> hold(lock_);
    std::string ref = "e";  // appended, not operator+: GCC 12 warns falsely on that
    ref += std::to_string(++counter_);
    elements_.emplace(ref, std::move(element));
    if (groups_.empty()) groups_.emplace_back();
    groups_.back().push_back(ref);
    return ref;
  }

  // The element of a live reference; null for one never issued or evicted.
  AXElementRef get(const std::string& ref) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = elements_.find(ref);
    return it == elements_.end() ? nullptr : it->second;
  }

 private:
  std::mutex lock_;  // guards everything below
  int64_t counter_ = 0;
  std::unordered_map<std::string, AXElementRef> elements_;
  std::deque<std::vector<std::string>> groups_;
};

}  // namespace vantor
