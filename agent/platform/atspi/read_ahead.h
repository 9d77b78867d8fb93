#pragma once
// Read-ahead scheduling: what a walk will read of the elements ahead of it
// is asked for many at once, in one pipeline per observation, so the
// application answers the next calls while the walk works on the replies
// it has. See README.md, "Speed".

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/atspi/dbus.h"
#include "platform/atspi/element.h"

namespace vantor::atspi {

class Elements;

class ReadAhead {
 public:
  explicit ReadAhead(Elements& elements) : e_(elements) {}
  // An observation begins: the lists and counts of the last are done.
  void newEpoch();
  // Elements read ahead in this observation.
  size_t outlined() const { return outlined_; }
  // Asks what the walk decides on, and for the showing ones also what a
  // node reports, without waiting for the replies. withCache: the elements
  // are children the walk reads in turn, and the application's cache is
  // read first if it is worth it.
  void outline(const std::vector<AXElementRef>& elements, bool withCache = false);
  // A list of children the walk will visit, in the order read.
  void listed(const std::vector<AXElementRef>& list);
  // The walk reads the element: its siblings ahead are asked for as the
  // walk nears them, then (detailed) what a node reports of it, and the
  // element's own replies are waited for.
  void visit(const AXElementRef& element, bool detailed = false);
  // Waits until the calls asked of the element have been answered.
  void settle(Node& n);

 private:
  void askDetail(const AXElementRef& element);
  void requestDetail(const AXElementRef& element);
  void readRun(Siblings& s, size_t from);
  // The observation's pipeline; the one of an earlier observation is
  // dropped with its calls, unless replies are being handled.
  Pipeline& pipeline();
  // The element when what flag stands for is yet to be read of it in this
  // observation, marked as read; else null.
  Node* unread(const AXElementRef& element, bool Memo::*flag);
  // A batched call whose reply the element keeps, if it comes in the same
  // observation.
  void ask(const AXElementRef& element, const char* iface, const char* method, Args args, const char* type,
           std::function<void(Memo&, const Reply&)> store);

  Elements& e_;
  size_t outlined_ = 0;
  // The sibling lists of this observation in the order they were read: a
  // breadth-first walk visits them in that order.
  std::vector<std::weak_ptr<Siblings>> lists_;
  std::unique_ptr<Pipeline> pipeline_;
  uint64_t pipelineEpoch_ = 0;
  int pumping_ = 0;
};

}  // namespace vantor::atspi
