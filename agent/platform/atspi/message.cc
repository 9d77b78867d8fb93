#include "platform/atspi/message.h"

#include <string_view>

namespace vantor::atspi {

namespace {

// libdbus aborts on a text that is not UTF-8: each is checked first.
bool appendText(DBusMessageIter* it, const std::string& text, int type = DBUS_TYPE_STRING) {
  if (text.find('\0') != std::string::npos || !dbus_validate_utf8(text.c_str(), nullptr)) return false;
  const char* p = text.c_str();
  return dbus_message_iter_append_basic(it, type, &p);
}

template <typename T>
bool appendVariant(DBusMessageIter* it, int type, const char* signature, T value) {
  DBusMessageIter sub;
  if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &sub)) return false;
  if (!dbus_message_iter_append_basic(&sub, type, &value)) {
    dbus_message_iter_abandon_container(it, &sub);
    return false;
  }
  return dbus_message_iter_close_container(it, &sub);
}

bool appendValue(DBusMessageIter* it, const Args::Value& value) {
  if (const auto* u = std::get_if<uint32_t>(&value)) return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, u);
  if (const auto* i = std::get_if<int32_t>(&value)) return dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, i);
  if (const auto* b = std::get_if<bool>(&value)) {
    const dbus_bool_t x = *b;
    return dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &x);
  }
  if (const auto* s = std::get_if<std::string>(&value)) return appendText(it, *s);
  if (const auto* d = std::get_if<Args::VDouble>(&value)) return appendVariant(it, DBUS_TYPE_DOUBLE, "d", d->v);
  const dbus_bool_t x = std::get<Args::VBool>(value).v;
  return appendVariant(it, DBUS_TYPE_BOOLEAN, "b", x);
}

// The first value of a reply, inside its variant if it is one.
bool firstValue(const Reply& r, DBusMessageIter* out) {
  DBusMessageIter it;
  if (!r.ok() || !dbus_message_iter_init(r.message(), &it)) return false;
  if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT)
    dbus_message_iter_recurse(&it, out);
  else
    *out = it;
  return true;
}

template <typename T>
std::optional<T> basicOf(DBusMessageIter* it, int type) {
  if (dbus_message_iter_get_arg_type(it) != type) return std::nullopt;
  T x{};
  dbus_message_iter_get_basic(it, &x);
  return x;
}

std::optional<std::string> textOf(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* text = nullptr;
  dbus_message_iter_get_basic(it, &text);
  return std::string(text);
}

// An (so) structure.
std::optional<Reference> referenceOf(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter sub;
  dbus_message_iter_recurse(it, &sub);
  auto bus = textOf(&sub);
  if (!bus || dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_STRING) return std::nullopt;
  dbus_message_iter_next(&sub);
  if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  auto path = textOf(&sub);
  dbus_message_iter_next(&sub);
  if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) return std::nullopt;
  return Reference{std::move(*bus), std::move(*path)};
}

Basic basicValue(DBusMessageIter* it) {
  DBusMessageIter inner;
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(it, &inner);
    it = &inner;
  }
  switch (dbus_message_iter_get_arg_type(it)) {
    case DBUS_TYPE_STRING: return *textOf(it);
    case DBUS_TYPE_INT32: return *basicOf<dbus_int32_t>(it, DBUS_TYPE_INT32);
    case DBUS_TYPE_UINT32: return *basicOf<dbus_uint32_t>(it, DBUS_TYPE_UINT32);
    case DBUS_TYPE_DOUBLE: return *basicOf<double>(it, DBUS_TYPE_DOUBLE);
    case DBUS_TYPE_BOOLEAN: return *basicOf<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN) != 0;
    case DBUS_TYPE_STRUCT:
      if (auto ref = referenceOf(it)) return std::move(*ref);
      return {};
    default: return {};
  }
}

// The elements of an array at the reply's first value, each read by read
// (which returns false for one of another shape).
template <typename F>
bool eachElement(const Reply& r, int elementType, F read) {
  DBusMessageIter it, sub;
  if (!firstValue(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
      dbus_message_iter_get_element_type(&it) != elementType)
    return false;
  dbus_message_iter_recurse(&it, &sub);
  for (; dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID; dbus_message_iter_next(&sub))
    if (!read(&sub)) return false;
  return true;
}

}  // namespace

bool Args::write(DBusMessage* m) const {
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  for (const Value& v : values_)
    if (!appendValue(&it, v)) return false;
  return !custom_ || custom_(&it);
}

bool replyHasType(DBusMessage* reply, const char* replyType) {
  if (!replyType) return true;
  const std::string_view type(replyType), signature(dbus_message_get_signature(reply));
  return type.size() >= 2 && type.front() == '(' && type.back() == ')' && type.substr(1, type.size() - 2) == signature;
}

Message newMethodCall(const std::string& dest, const std::string& path, const char* iface, const char* method,
                      const Args& args) {
  if (!dbus_validate_path(path.c_str(), nullptr) || (!dest.empty() && !dbus_validate_bus_name(dest.c_str(), nullptr)))
    return nullptr;
  Message m(dbus_message_new_method_call(dest.empty() ? nullptr : dest.c_str(), path.c_str(), iface, method));
  if (!m || !args.write(m.get())) return nullptr;
  return m;
}

std::optional<std::string> replyText(const Reply& r) {
  DBusMessageIter it;
  if (!firstValue(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
  return textOf(&it);
}

std::optional<std::array<int32_t, 4>> replyQuad(const Reply& r) {
  DBusMessageIter it, sub;
  if (!firstValue(r, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
  dbus_message_iter_recurse(&it, &sub);
  std::array<int32_t, 4> out{};
  for (int32_t& x : out) {
    const auto v = basicOf<dbus_int32_t>(&sub, DBUS_TYPE_INT32);
    if (!v) return std::nullopt;
    x = *v;
    dbus_message_iter_next(&sub);
  }
  if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) return std::nullopt;
  return out;
}

std::optional<uint32_t> replyNumber(const Reply& r) {
  DBusMessageIter it;
  if (!firstValue(r, &it)) return std::nullopt;
  return basicOf<dbus_uint32_t>(&it, DBUS_TYPE_UINT32);
}

std::optional<int32_t> replyInt(const Reply& r) {
  DBusMessageIter it;
  if (!firstValue(r, &it)) return std::nullopt;
  return basicOf<dbus_int32_t>(&it, DBUS_TYPE_INT32);
}

std::optional<double> replyDouble(const Reply& r) {
  DBusMessageIter it;
  if (!firstValue(r, &it)) return std::nullopt;
  return basicOf<double>(&it, DBUS_TYPE_DOUBLE);
}

std::optional<bool> replyBool(const Reply& r) {
  DBusMessageIter it;
  if (!firstValue(r, &it)) return std::nullopt;
  const auto b = basicOf<dbus_bool_t>(&it, DBUS_TYPE_BOOLEAN);
  return b ? std::optional<bool>(*b != 0) : std::nullopt;
}

std::optional<uint64_t> replyStates(const Reply& r) {
  uint64_t bits = 0;
  unsigned i = 0;
  const bool read = eachElement(r, DBUS_TYPE_UINT32, [&](DBusMessageIter* it) {
    if (i < 2) bits |= uint64_t{*basicOf<dbus_uint32_t>(it, DBUS_TYPE_UINT32)} << (32 * i);
    ++i;
    return true;
  });
  return read ? std::optional(bits) : std::nullopt;
}

std::optional<std::vector<std::string>> replyTexts(const Reply& r) {
  std::vector<std::string> out;
  if (!eachElement(r, DBUS_TYPE_STRING, [&](DBusMessageIter* it) {
        out.push_back(*textOf(it));
        return true;
      }))
    return std::nullopt;
  return out;
}

std::optional<Reference> replyReference(const Reply& r) {
  DBusMessageIter it;
  if (!firstValue(r, &it)) return std::nullopt;
  return referenceOf(&it);
}

std::optional<std::vector<Reference>> replyReferences(const Reply& r) {
  std::vector<Reference> out;
  if (!eachElement(r, DBUS_TYPE_STRUCT, [&](DBusMessageIter* it) {
        auto ref = referenceOf(it);
        if (ref) out.push_back(std::move(*ref));
        return ref.has_value();
      }))
    return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> replyFirstTexts(const Reply& r) {
  std::vector<std::string> out;
  if (!eachElement(r, DBUS_TYPE_STRUCT, [&](DBusMessageIter* it) {
        DBusMessageIter sub;
        dbus_message_iter_recurse(it, &sub);
        std::optional<std::string> first;
        for (int i = 0; i < 3; ++i, dbus_message_iter_next(&sub)) {
          if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_STRING) return false;
          if (i == 0) first = textOf(&sub);
        }
        if (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) return false;
        out.push_back(std::move(*first));
        return true;
      }))
    return std::nullopt;
  return out;
}

std::optional<std::map<std::string, Basic>> replyDictionary(const Reply& r) {
  std::map<std::string, Basic> out;
  if (!eachElement(r, DBUS_TYPE_DICT_ENTRY, [&](DBusMessageIter* it) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(it, &entry);
        auto key = dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING ? textOf(&entry) : std::nullopt;
        if (!key) return false;
        dbus_message_iter_next(&entry);
        out[std::move(*key)] = basicValue(&entry);
        return true;
      }))
    return std::nullopt;
  return out;
}

}  // namespace vantor::atspi
