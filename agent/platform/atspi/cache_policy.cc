#include "platform/atspi/cache_policy.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>

namespace vantor::atspi {

namespace {

// An application's cache is read at a walk's first children when it was
// cheap the last time. A large one (a browser's page) takes longer than a
// small walk saves, every time, and keeps the application busy after a
// timeout: it is read only once the walk has read as many elements as its
// time would have cost in the calls it saves (role, states, interfaces and
// properties: about 150 µs of the application's time an element); one that
// timed out, not at all. One not read yet is read once the walk is large.
// What was learnt of an application is forgotten after a while, as it
// changes.
constexpr auto kCheapCache = std::chrono::milliseconds(20);
constexpr auto kSavedPerElement = std::chrono::microseconds(150);
constexpr auto kCacheCostMemory = std::chrono::seconds(60);
// How long an application that did not list its cache in time is given to
// finish the list before its calls timing out count as a stop.
constexpr auto kListingAfterTimeout = std::chrono::milliseconds(2000);
// Reads of a cache reply as libdbus holds it; the reply's signature was
// checked, so each value is of the type asked.
const char* nextString(DBusMessageIter* it) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(it, &text);
  dbus_message_iter_next(it);
  return text;
}

template <typename T>
T nextBasic(DBusMessageIter* it) {
  T value{};
  dbus_message_iter_get_basic(it, &value);
  dbus_message_iter_next(it);
  return value;
}

// An (so) reference: its bus name and path.
std::pair<const char*, const char*> nextReference(DBusMessageIter* it) {
  DBusMessageIter sub;
  dbus_message_iter_recurse(it, &sub);
  dbus_message_iter_next(it);
  const char* bus = nextString(&sub);
  return {bus, nextString(&sub)};
}

void parseCache(DBusMessage* reply, AppCache& cache) {
  if (std::string_view(dbus_message_get_signature(reply)) != "a((so)(so)(so)iiassusau)") return;
  DBusMessageIter top, list;
  dbus_message_iter_init(reply, &top);
  dbus_message_iter_recurse(&top, &list);
  std::vector<std::tuple<std::string, int, std::string>> parents;  // parent path, index, path
  for (; dbus_message_iter_get_arg_type(&list) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&list)) {
    DBusMessageIter entry, sub;
    dbus_message_iter_recurse(&list, &entry);
    const auto [bus, path] = nextReference(&entry);
    nextReference(&entry);  // the application
    const auto [parentBus, parentPath] = nextReference(&entry);
    const auto index = nextBasic<dbus_int32_t>(&entry);
    const auto children = nextBasic<dbus_int32_t>(&entry);
    unsigned ifaces = 0;
    dbus_message_iter_recurse(&entry, &sub);
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_STRING) ifaces |= interfaceBit(nextString(&sub));
    dbus_message_iter_next(&entry);
    const char* name = nextString(&entry);
    const auto role = nextBasic<dbus_uint32_t>(&entry);
    const char* description = nextString(&entry);
    uint64_t states = 0;
    dbus_message_iter_recurse(&entry, &sub);
    for (unsigned i = 0; i < 2 && dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_UINT32; ++i)
      states |= uint64_t{nextBasic<dbus_uint32_t>(&sub)} << (32 * i);
    CacheItem& item = cache.items[path];
    item.role = role;
    item.states = states;
    item.ifaces = ifaces;
    item.name = name;
    item.description = description;
    item.childCount = children;
    if (std::strcmp(parentBus, bus) == 0 && index >= 0) parents.emplace_back(parentPath, index, path);
  }
  for (auto& [parent, index, path] : parents)
    if (const auto it = cache.items.find(parent); it != cache.items.end())
      it->second.children.emplace_back(index, std::move(path));
  for (auto& [path, item] : cache.items) std::sort(item.children.begin(), item.children.end());
}

// The children the cache knows of, when they are all of them: an object
// the application has not yet made accessible is not in it.
std::optional<std::vector<std::pair<std::string, std::string>>> cachedChildren(const std::string& bus,
                                                                             const CacheItem& item) {
  if (item.childCount < 0 || item.children.size() != static_cast<size_t>(item.childCount)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(item.children.size());
  for (size_t i = 0; i < item.children.size(); ++i) {
    if (item.children[i].first != static_cast<int>(i)) return std::nullopt;
    out.emplace_back(bus, item.children[i].second);
  }
  return out;
}

}  // namespace

bool CachePolicy::worthReading(const std::string& bus, size_t outlined) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = costs_.begin(); it != costs_.end();)
    it = now - it->second.at >= kCacheCostMemory ? costs_.erase(it) : std::next(it);
  const auto it = costs_.find(bus);
  if (it == costs_.end()) return outlined >= kLargeObservation;
  const CacheCost& cost = it->second;
  return !cost.timedOut && (cost.took <= kCheapCache || outlined >= static_cast<size_t>(cost.took / kSavedPerElement));
}

bool CachePolicy::load(const std::string& bus, int timeoutMs, uint64_t epoch, size_t outlined) {
  AppCache& cache = caches_[bus];
  if (cache.epoch == epoch || !worthReading(bus, outlined)) return false;
  // One observation's worth, of the applications it reads.
  for (auto it = caches_.begin(); it != caches_.end();)
    it = it->second.epoch == epoch || it->first == bus ? std::next(it) : caches_.erase(it);
  cache = AppCache{};
  cache.epoch = epoch;
  // Answered only on the application's own connection.
  if (!bus_.peer(bus, timeoutMs)) return false;
  // A long list takes a large application a while: its timeout is no sign
  // that the application stopped, which the calls that follow tell.
  int code = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto reply = bus_.callPeer(bus, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", timeoutMs, false, &code);
  const auto end = std::chrono::steady_clock::now();
  // A stalled application is answered at once without being asked: that
  // tells nothing of its cache.
  const bool timedOut = !reply && code == axerr::kCannotComplete;
  if (!timedOut || end - start >= std::chrono::milliseconds(timeoutMs)) {
    costs_[bus] = {end - start, timedOut, end};
    // It goes on listing, and the calls behind the list wait for it.
    if (timedOut) bus_.busyFor(bus, kListingAfterTimeout);
  }
  if (reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN) parseCache(reply.get(), cache);
  return true;
}

void CachePolicy::fill(const Node& n, uint64_t epoch, Memo& m) const {
  const auto c = caches_.find(n.bus);
  if (c == caches_.end() || c->second.epoch != epoch) return;
  const auto it = c->second.items.find(n.path);
  if (it == c->second.items.end()) return;
  const CacheItem& item = it->second;
  m.role = item.role;
  m.states = item.states;
  m.ifaces = item.ifaces;
  m.name = item.name;
  m.description = item.description;
  m.childCount = item.childCount;
  m.children = cachedChildren(n.bus, item);
}

}  // namespace vantor::atspi
