#pragma once
// D-Bus messages as AT-SPI uses them, made and read with libdbus's own
// iterators: the arguments of a call, and readers of its reply.

#include <dbus/dbus.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantor::atspi {

// The arguments of a call, written with libdbus's own iterators. Two
// argument lists of plain values compare equal when they write the same,
// so a call made for many elements is copied rather than made anew.
class Args {
 public:
  // A double or a boolean inside a variant (a property's value).
  struct VDouble {
    double v;
    bool operator==(const VDouble&) const = default;
  };
  struct VBool {
    bool v;
    bool operator==(const VBool&) const = default;
  };
  using Value = std::variant<uint32_t, int32_t, bool, std::string, VDouble, VBool>;
  using Writer = std::function<bool(DBusMessageIter*)>;

  Args& u(uint32_t v) { return add<uint32_t>(v); }
  Args& i(int32_t v) { return add<int32_t>(v); }
  Args& b(bool v) { return add<bool>(v); }
  Args& s(const std::string& v) { return add<std::string>(v); }
  Args& v(double d) { return add<VDouble>(VDouble{d}); }
  Args& v(bool b) { return add<VBool>(VBool{b}); }
  // What plain values cannot say (a structure), written by the caller's
  // function after them; such a call is never copied from another.
  Args& custom(Writer w) {
    custom_ = std::move(w);
    return *this;
  }
  // False when D-Bus cannot carry them (a text that is not UTF-8).
  bool write(DBusMessage* m) const;
  bool shareable() const { return !custom_; }
  bool operator==(const Args& o) const { return shareable() && o.shareable() && values_ == o.values_; }

 private:
  template <typename T, typename V>
  Args& add(V&& v) {
    values_.emplace_back(std::in_place_type<T>, std::forward<V>(v));
    return *this;
  }
  std::vector<Value> values_;
  Writer custom_;
};

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A method return, or the accessibility error code that stands for the
// call's failure. Replies are read straight from the message.
class Reply {
 public:
  Reply() = default;
  explicit Reply(int code) : code_(code) {}
  // A method return (a reference of its own is taken).
  explicit Reply(DBusMessage* m) : m_(dbus_message_ref(m), dbus_message_unref) {}
  bool ok() const { return m_ != nullptr; }
  int code() const { return code_; }
  DBusMessage* message() const { return m_.get(); }

 private:
  std::shared_ptr<DBusMessage> m_;
  int code_ = -25200;
};

// Readers of the replies AT-SPI gives; each is empty for another shape
// (or a failed call). A value inside a variant reads as the value.
using Reference = std::pair<std::string, std::string>;  // bus name, path
using Basic = std::variant<std::monostate, std::string, int32_t, uint32_t, double, bool, Reference>;
// (s), (v): a text.
std::optional<std::string> replyText(const Reply& r);
// ((iiii)): extents.
std::optional<std::array<int32_t, 4>> replyQuad(const Reply& r);
// (u): a number.
std::optional<uint32_t> replyNumber(const Reply& r);
// (i), (v): a signed number.
std::optional<int32_t> replyInt(const Reply& r);
// (d), (v): a double.
std::optional<double> replyDouble(const Reply& r);
// (b): done or not.
std::optional<bool> replyBool(const Reply& r);
// (au): state words, the first two as one set of bits.
std::optional<uint64_t> replyStates(const Reply& r);
// (as): texts.
std::optional<std::vector<std::string>> replyTexts(const Reply& r);
// ((so)), (v): one reference.
std::optional<Reference> replyReference(const Reply& r);
// (a(so)): references.
std::optional<std::vector<Reference>> replyReferences(const Reply& r);
// (a(sss)): the first text of each (action names).
std::optional<std::vector<std::string>> replyFirstTexts(const Reply& r);
// (a{ss}), (a{sv}): a dictionary; values other than the kinds of Basic
// read as monostate.
std::optional<std::map<std::string, Basic>> replyDictionary(const Reply& r);

// Whether a reply's signature is replyType's, written as a tuple ("(s)" is
// a reply of one text); a null replyType takes any.
bool replyHasType(DBusMessage* reply, const char* replyType);

// A method call (dest empty on a peer link) with its arguments; null when
// D-Bus cannot carry them or the path is not an object path.
Message newMethodCall(const std::string& dest, const std::string& path, const char* iface, const char* method,
                      const Args& args);

}  // namespace vantor::atspi
