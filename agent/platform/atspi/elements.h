#pragma once
// Reading one element's members, each once per observation: what the
// attribute table, the hit test and the actions are built on. Calls made
// here wait for their reply; the read-ahead asks many elements' members
// at once, and what it has read answers from the element's memo.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/atspi/accessibility.h"
#include "platform/atspi/cache_policy.h"
#include "platform/atspi/dbus.h"
#include "platform/atspi/element.h"
#include "platform/atspi/read_ahead.h"

namespace vantor::atspi {

class Elements {
 public:
  explicit Elements(DesktopGeometry geometry) : geometry_(std::move(geometry)) {}
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;

  Bus& bus() { return bus_; }
  CachePolicy& cache() { return cache_; }
  ReadAhead& readAhead() { return readAhead_; }
  const DesktopGeometry& geometry() const { return geometry_; }
  CallTally& tally() { return tally_; }
  // batched: the call went in a pipeline, with others in flight.
  void tally(const Node* n, const char* method, bool batched = true);

  // An observation or action begins: what was read before is stale.
  void newEpoch();
  uint64_t epoch() const { return epoch_; }
  // The element's memo of this observation (filled from the application's
  // cache when it holds the element).
  Memo& memo(Node& n);
  // The memo once the calls read ahead for the element have answered.
  Memo& settled(Node& n);
  // A call to the element that waits for its reply.
  Reply call(Node& n, const char* iface, const char* method, const Args& args, const char* type);
  // Calls to an application go over its own connection once it is open.
  void connect(const Node& n);

  // The bus names of the applications on the bus, the agent's own aside.
  std::vector<std::string> applications();
  // An element reached from another: its application's process and its
  // top-level window come with it.
  AXElementRef child(const Node& from, const std::string& bus, const std::string& path);
  // What the toolkit gets wrong (vocabulary.h), read once per application.
  unsigned faults(const std::string& bus, int timeoutMs);
  // Whether an element with these states shows (GTK 4: VISIBLE).
  bool shown(Node& n, uint64_t states);
  // One desktop origin serves an observation: asking the display server
  // for each frame cost a read of its connection per element.
  Point origin();

  std::optional<uint32_t> role(Node& n, int* code);
  std::optional<uint64_t> states(Node& n, int* code);
  unsigned ifaces(Node& n);
  std::optional<Extents> extents(Node& n, int* code);
  Reply property(Node& n, const char* iface, const char* name);
  // Name, Description or AccessibleId.
  std::optional<std::string> stringProperty(Node& n, const char* name, int* code);
  std::vector<AXElementRef> children(Node& n, int* code);
  // Children read to be visited: what a visit asks of each is read for
  // many at once when the first of them is visited, not before, so a walk
  // that stops early has not read the children of every node it saw.
  std::vector<AXElementRef> childrenToVisit(Node& n, int* code);
  AXResult parent(Node& n);
  std::vector<std::string> atspiActions(Node& n);
  // Where the element's toolkit puts the origin of its extents, in root
  // pixels: the screen's, or its window's content.
  Point extentsOrigin(Node& n);
  // The element's extents in root pixels; a top-level window whose own are
  // unknown has those of its X window.
  std::optional<Extents> screenExtents(Node& n, int* code);

  std::vector<AXElementRef> windows(Node& app, int* code);
  // The window with the ACTIVE state, else (unless focusedOnly) the first
  // showing one.
  AXResult windowOf(Node& app, bool focusedOnly);
  AXResult menuBar(Node& app);
  AXResult focusedElement(Node& systemWide);

 private:
  bool popoverRole(const Node& n);
  std::shared_ptr<TopWindow> popoverOf(const Node& n);
  std::optional<Rect> windowContent(TopWindow& top);
  AXResult focusedByWalk(const AXElementRef& window);

  DesktopGeometry geometry_;
  Bus bus_;
  CachePolicy cache_{bus_};
  std::map<std::string, unsigned> faults_;  // by application bus name
  uint64_t epoch_ = 1;
  std::chrono::steady_clock::time_point epochStart_ = std::chrono::steady_clock::now();
  Point originAt_;
  uint64_t originEpoch_ = 0;
  CallTally tally_;
  // After bus_: its calls go through it.
  ReadAhead readAhead_{*this};
};

}  // namespace vantor::atspi
