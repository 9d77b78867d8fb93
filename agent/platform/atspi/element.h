#pragma once
// What the parts of the AT-SPI service share: the element the service
// hands out, what has been read of it in the current observation, and the
// names of the interfaces it is read through.

#include <atspi/atspi-constants.h>
#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/geometry.h"

namespace vantor::atspi {

inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kValueIface = "org.a11y.atspi.Value";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

enum Iface : unsigned { kHasAction = 1, kHasComponent = 2, kHasText = 4, kHasEditableText = 8, kHasValue = 16 };

struct Extents {
  int x, y, w, h;
};

// What has been read of one element during the current command.
struct Memo {
  uint64_t epoch = 0;
  std::optional<uint32_t> role;
  std::optional<uint64_t> states;
  std::optional<unsigned> ifaces;
  std::optional<Extents> extents;
  int roleCode = 0, statesCode = 0, ifacesCode = 0, extentsCode = 0;
  // Filled only by a prefetch; read calls fall back to asking.
  std::optional<std::string> name, description, identifier;
  int propsCode = 0;
  std::optional<std::optional<std::string>> placeholder;
  std::optional<std::vector<std::string>> actions;
  std::optional<AXResult> value;
  std::optional<int> childCount;
  std::optional<std::vector<std::pair<std::string, std::string>>> children;  // bus, path
  // Read ahead already: what the walk decides on, and what a node reports.
  bool outlined = false, detailed = false;
  // What the outline decides on has come back; what a node reports is to
  // be read once it has.
  bool decided = false, wantDetail = false;
  int inFlight = 0;  // calls of the pipeline not yet answered
};

// The children one AXChildren read returned: read ahead of the walk in
// growing runs, so a walk that stops early has not read them all.
struct Siblings {
  uint64_t epoch = 0;
  std::vector<std::weak_ptr<AXElement>> items;
  size_t readUpTo = 0;
  size_t order = 0;  // among the lists read in this observation
};

// The top-level window an element was reached through: where a toolkit
// whose extents are window-relative places it, read once per observation.
struct TopWindow {
  std::string bus, path;
  pid_t pid = 0;
  uint64_t epoch = 0;
  std::optional<Rect> content;  // root pixels
  // A GTK 4 popover: its elements are placed relative to it, and it is a
  // popup window of its own; the window it opens from serves until that
  // popup is found.
  std::shared_ptr<TopWindow> openedFrom;
};

class Node : public AXElement {
 public:
  enum class Kind { Application, SystemWide, Element };
  Node(std::string b, std::string p, pid_t id, Kind k, std::shared_ptr<int> timeout)
      : bus(std::move(b)), path(std::move(p)), pid(id), kind(k), timeoutMs(std::move(timeout)) {}
  const std::string bus;  // empty: not on the accessibility bus
  const std::string path;
  const pid_t pid;
  const Kind kind;
  // Shared with the elements reached from this one, as a messaging timeout
  // set on an application bounds the calls to all its elements.
  std::shared_ptr<int> timeoutMs;
  Memo memo;
  std::shared_ptr<Siblings> siblings;
  size_t siblingIndex = 0;
  // Shared with the elements reached from this one; a popover becomes its
  // own once its role is known.
  mutable std::shared_ptr<TopWindow> top;
};

inline unsigned interfaceBit(std::string_view iface) {
  if (iface == kAction) return kHasAction;
  if (iface == kComponent) return kHasComponent;
  if (iface == kText) return kHasText;
  if (iface == kEditableText) return kHasEditableText;
  if (iface == kValueIface) return kHasValue;
  return 0;
}

// Elements read ahead in one observation before the walk is taken for a
// large one: it then reads the next list of siblings before it reaches
// it, and an application's cache not read yet is read.
inline constexpr size_t kLargeObservation = 64;

inline Node* cast(const AXElementRef& e) { return dynamic_cast<Node*>(e.get()); }

inline bool has(uint64_t states, AtspiStateType s) { return (states >> static_cast<unsigned>(s)) & 1u; }

inline AXResult fail(int code) { return AXResult{code, {}}; }
inline AXResult ok(AXValue v) { return AXResult{axerr::kSuccess, std::move(v)}; }

// Calls to applications by method and role of the element asked, written
// on standard error once per observation; only in a build configured to
// measure them.
class CallTally {
 public:
#ifdef VANTOR_AX_CALL_STATS
  void add(const char* method, const char* role, bool batched) {
    ++counts_[{batched ? method : std::string(method) + "(1)", role}];
  }
  void flush() {
    size_t total = 0;
    for (const auto& [key, count] : counts_) {
      std::fprintf(stderr, "vantor-agent: calls %-14s %-22s %zu\n", key.first.c_str(), key.second.c_str(), count);
      total += count;
    }
    if (total) std::fprintf(stderr, "vantor-agent: calls total %zu\n", total);
    counts_.clear();
  }

 private:
  std::map<std::pair<std::string, std::string>, size_t> counts_;
#else
  void add(const char*, const char*, bool) {}
  void flush() {}
#endif
};

}  // namespace vantor::atspi
