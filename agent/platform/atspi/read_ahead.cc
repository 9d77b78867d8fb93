#include "platform/atspi/read_ahead.h"

#include <algorithm>
#include <tuple>

#include "platform/atspi/attributes.h"
#include "platform/atspi/elements.h"
#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {

namespace {

// Calls in flight at once: well below the bus's limit of pending replies.
constexpr size_t kMaxInFlight = 128;
// The first run of children read ahead; each next run is as long as all
// before it.
constexpr size_t kFirstReadAhead = 32;
// The next run is asked for when the walk comes this close to the end of
// what was asked, so the application has the next calls before it is
// done with the last.
constexpr size_t kLookAhead = 16;

}  // namespace

void ReadAhead::newEpoch() {
  outlined_ = 0;
  lists_.clear();
}

Pipeline& ReadAhead::pipeline() {
  if (!pipeline_ || (pipelineEpoch_ != e_.epoch() && pumping_ == 0)) {
    pipeline_.reset();
    pipeline_ = std::make_unique<Pipeline>(e_.bus(), kMaxInFlight);
    pipelineEpoch_ = e_.epoch();
  }
  return *pipeline_;
}

void ReadAhead::settle(Node& n) {
  if (n.memo.inFlight <= 0 || !pipeline_) return;
  struct Pumping {
    int& depth;
    explicit Pumping(int& d) : depth(d) { ++depth; }
    ~Pumping() { --depth; }
  } pumping(pumping_);
  const int64_t since = nowUs();
  while (n.memo.epoch == e_.epoch() && n.memo.inFlight > 0) {
    // Its calls went with an earlier observation's pipeline.
    if (!pipeline_->pump(since)) n.memo.inFlight = 0;
  }
}

Node* ReadAhead::unread(const AXElementRef& element, bool Memo::*flag) {
  Node* n = cast(element);
  if (!n || n->kind != Node::Kind::Element || e_.memo(*n).*flag) return nullptr;
  n->memo.*flag = true;
  e_.connect(*n);
  return n;
}

void ReadAhead::ask(const AXElementRef& element, const char* iface, const char* method, Args args, const char* type,
                    std::function<void(Memo&, const Reply&)> store) {
  Node* n = cast(element);
  e_.tally(n, method);
  ++n->memo.inFlight;
  pipeline().add({n->bus, n->path, iface, method, std::move(args), type, *n->timeoutMs,
                  [this, element, n, epoch = e_.epoch(), store = std::move(store)](const Reply& r) {
                    if (epoch != e_.epoch() || n->memo.epoch != epoch) return;
                    store(n->memo, r);
                    --n->memo.inFlight;
                  }});
}

void ReadAhead::listed(const std::vector<AXElementRef>& list) {
  auto siblings = std::make_shared<Siblings>();
  siblings->epoch = e_.epoch();
  siblings->order = lists_.size();
  lists_.push_back(siblings);
  for (size_t i = 0; i < list.size(); ++i) {
    Node* c = cast(list[i]);
    c->siblings = siblings;
    c->siblingIndex = i;
    siblings->items.push_back(list[i]);
  }
}

void ReadAhead::outline(const std::vector<AXElementRef>& elements, bool withCache) {
  if (elements.empty()) return;
  // Read at a walk's first children: it gives role, states, interfaces,
  // name, description and children of each element for less than asking;
  // one element read alone (a hit test, the focus) costs less without it.
  if (withCache)
    for (const AXElementRef& element : elements)
      if (Node* n = cast(element); n && n->kind == Node::Kind::Element) if (e_.cache().load(n->bus, *n->timeoutMs, e_.epoch(), outlined_)) e_.tally(nullptr, "GetItems", false);
  for (const AXElementRef& element : elements) {
    Node* n = unread(element, &Memo::outlined);
    if (!n) continue;
    ++outlined_;
    const Memo& known = n->memo;
    const auto call = std::bind_front(&ReadAhead::ask, this, element);
    // Role, states, interfaces and the child count decide what the second
    // round asks: it starts once the calls for those that the cache did not
    // give have answered, and the issuing below counts as one more.
    auto left = std::make_shared<int>(1);
    const bool visibleShows = e_.faults(n->bus, *n->timeoutMs) & atspi::kNoShowingState;
    auto secondRound = [this, call, element, n, left, visibleShows] {
      if (--*left > 0) return;
      Memo& m = n->memo;
      m.decided = true;
      // A walk neither enters nor reports a menu below its roots: what
      // else it has is read only when asked for.
      if (m.role == ATSPI_ROLE_MENU && !m.wantDetail) return;
      const unsigned ifaces = m.ifaces.value_or(0);
      if ((ifaces & kHasAction) && !m.actions)
        call(kAction, "GetActions", Args(), "(a(sss))",
             [](Memo& mm, const Reply& r) { mm.actions = replyFirstTexts(r); });
      if (m.children) {
      } else if (m.childCount == 0) {
        m.children.emplace();
      } else if (m.childCount) {
        call(kAccessible, "GetChildren", Args(), "(a(so))",
             [](Memo& mm, const Reply& r) { mm.children = replyReferences(r); });
      }
      // Even what is not showing: GTK gives a hidden widget a frame on
      // screen, and the walk asks for it.
      if ((ifaces & kHasComponent) && !m.extents && !m.extentsCode)
        call(kComponent, "GetExtents", screenCoords(), "((iiii))", storeExtents);
      // What is not showing is seldom reported.
      if (m.wantDetail || (m.states && (has(*m.states, ATSPI_STATE_SHOWING) ||
                                        (visibleShows && has(*m.states, ATSPI_STATE_VISIBLE)))))
        askDetail(element);
    };
    for (auto [method, type, store, have] :
         {std::tuple{"GetRole", "(u)", &storeRole, known.role.has_value()},
          std::tuple{"GetState", "(au)", &storeStates, known.states.has_value()},
          std::tuple{"GetInterfaces", "(as)", &storeInterfaces, known.ifaces.has_value()}}) {
      if (have) continue;
      ++*left;
      call(kAccessible, method, Args(), type, [secondRound, store = store](Memo& m, const Reply& r) {
        store(m, r);
        secondRound();
      });
    }
    if (!known.name && (e_.faults(n->bus, *n->timeoutMs) & atspi::kNoPropertyBatch)) {
      for (auto [key, field] : {std::pair{"Name", &Memo::name}, std::pair{"Description", &Memo::description}}) {
        ++*left;
        call(kProperties, "Get", propertyArgs(kAccessible, key), "(v)",
             [field = field, secondRound](Memo& m, const Reply& r) {
               m.*field = replyText(r).value_or("");
               secondRound();
             });
      }
      ++*left;
      call(kProperties, "Get", propertyArgs(kAccessible, "ChildCount"), "(v)",
           [secondRound](Memo& m, const Reply& r) {
             if (const auto count = replyInt(r)) m.childCount = *count;
             secondRound();
           });
    } else if (!known.name) {
      ++*left;
      call(kProperties, "GetAll", Args().s(kAccessible), "(a{sv})", [secondRound](Memo& m, const Reply& r) {
        if (const auto dict = replyDictionary(r)) {
          auto text = [&](const char* key) {
            const auto it = dict->find(key);
            const auto* s = it == dict->end() ? nullptr : std::get_if<std::string>(&it->second);
            return s ? *s : std::string();
          };
          m.name = text("Name");
          m.description = text("Description");
          m.identifier = text("AccessibleId");
          if (const auto it = dict->find("ChildCount"); it != dict->end())
            if (const auto* count = std::get_if<int32_t>(&it->second)) m.childCount = *count;
        }
        secondRound();
      });
    }
    secondRound();
  }
}

// What a node reports beyond what the walk decides on.
void ReadAhead::askDetail(const AXElementRef& element) {
  Node* n = cast(element);
  Memo& m = n->memo;
  if (m.detailed) return;
  m.detailed = true;
  const auto call = std::bind_front(&ReadAhead::ask, this, element);
  if (!m.identifier)
    call(kProperties, "Get", propertyArgs(kAccessible, "AccessibleId"), "(v)", [](Memo& mm, const Reply& r) {
      if (auto text = replyText(r)) mm.identifier = std::move(text);
    });
  if (!m.role || !m.states || !m.ifaces) return;  // the readers ask on their own
  // Only editable text has a placeholder.
  if (!(*m.ifaces & kHasEditableText)) {
    m.placeholder.emplace();
  } else if (!m.placeholder) {
    MemberCall c = placeholderCall();
    call(c.iface, c.method, std::move(c.args), c.type, storePlaceholder);
  }
  if (m.value) return;
  const ValueSource source = valueSource(*m.role, [&] { return *m.ifaces; });
  if (source == ValueSource::Number || source == ValueSource::Text) {
    MemberCall c = valueCall(source);
    call(c.iface, c.method, std::move(c.args), c.type,
         [source](Memo& mm, const Reply& r) { storeValue(mm, source, r); });
  } else {
    m.value = source == ValueSource::Checked ? ok({has(*m.states, ATSPI_STATE_CHECKED)})
                                             : fail(axerr::kAttributeUnsupported);
  }
}

void ReadAhead::requestDetail(const AXElementRef& element) {
  Node* n = cast(element);
  if (!n || n->kind != Node::Kind::Element) return;
  Memo& m = e_.memo(*n);
  if (m.detailed) return;
  if (!m.outlined) outline({element});
  if (m.decided)
    askDetail(element);
  else
    m.wantDetail = true;
}

// A run of siblings from one on: as long as all the runs before it, at
// least kFirstReadAhead.
void ReadAhead::readRun(Siblings& s, size_t from) {
  const size_t to = std::min(s.items.size(), from + std::max(kFirstReadAhead, from));
  std::vector<AXElementRef> run;
  for (size_t i = from; i < to; ++i)
    if (AXElementRef e = s.items[i].lock()) run.push_back(std::move(e));
  s.readUpTo = to;
  outline(run, true);
}

// Siblings are asked for in growing runs ahead of the walk, and the first
// run of the next list once this one is all asked for, in a large
// observation; the walk waits only for the element it reads.
void ReadAhead::visit(const AXElementRef& element, bool detailed) {
  Node& n = *cast(element);
  if (const std::shared_ptr<Siblings> s = n.siblings; s && s->epoch == e_.epoch()) {
    s->readUpTo = std::max(s->readUpTo, n.siblingIndex);
    while (s->readUpTo < s->items.size() && n.siblingIndex + kLookAhead >= s->readUpTo) readRun(*s, s->readUpTo);
    if (s->readUpTo == s->items.size() && n.siblingIndex + kLookAhead >= s->readUpTo &&
        outlined_ >= kLargeObservation)
      for (size_t i = s->order + 1; i < lists_.size(); ++i) {
        const std::shared_ptr<Siblings> next = lists_[i].lock();
        if (!next || next->items.empty()) continue;
        if (next->readUpTo == 0) readRun(*next, 0);
        break;
      }
  }
  if (detailed) requestDetail(element);
  settle(n);
}

}  // namespace vantor::atspi
