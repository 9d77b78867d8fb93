#include "core/output.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>

namespace vantor {
namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool FdSink::writeOut(std::string_view bytes) { return writeAll(outFd_, bytes); }
void FdSink::writeErr(std::string_view bytes) { writeAll(errFd_, bytes); }

bool isSerializable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::array:
      for (const auto& v : value)
        if (!isSerializable(v)) return false;
      return true;
    case Json::value_t::object:
      for (const auto& [k, v] : value.items())
        if (!isSerializable(v)) return false;
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

namespace {

std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Text JSON carries as it is: printable ASCII without quote or backslash.
// Checked with a branch-free loop the compiler vectorises, many times faster
// than the general writer's character-by-character escaping.
bool plainText(const std::string& s) {
  unsigned bad = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c > 0x7e) | static_cast<unsigned>(c == '"') |
           static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

// Images in Base64 make replies of megabytes; below this the general writer
// is as fast.
constexpr size_t kLongText = 4096;

}  // namespace

std::string toJsonLine(const Json& value) {
  if (!value.is_object()) return dumped(value);
  size_t longText = 0;
  for (const auto& member : value.items()) {
    const Json& v = member.value();
    if (v.is_string() && v.get_ref<const std::string&>().size() >= kLongText) longText += v.get_ref<const std::string&>().size();
  }
  if (!longText) return dumped(value);
  // Member by member, in the object's own order, so the bytes are the same
  // as the general writer's; long plain text is copied once, unescaped.
  std::string out;
  out.reserve(longText + 4096);  // room for the rest and the line feed, as a rule
  out.push_back('{');
  for (const auto& [k, v] : value.items()) {
    if (out.size() > 1) out.push_back(',');
    out += dumped(Json(k));
    out.push_back(':');
    const std::string* text = v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
    if (text && text->size() >= kLongText && plainText(*text)) {
      out.push_back('"');
      out += *text;
      out.push_back('"');
    } else {
      out += dumped(v);
    }
  }
  out.push_back('}');
  return out;
}

bool Output::serialize(const Json& object, std::string& line) {
  bool ok = isSerializable(object);
  if (ok) {
    try {
      line = toJsonLine(object);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) sink_.writeErr("vantor-agent: unserializable response\n");
  line.push_back('\n');
  return ok;
}

void Output::emit(std::string_view line, bool soon) {
  bool written = true;
  {
    std::lock_guard<std::mutex> lock(outputLock_);
    if (soon) {
      pending_.append(line);
      // Bounded, so a long run of replies still streams out.
      if (pending_.size() < 65536) return;
      line = {};
    }
    if (!pending_.empty()) {
      pending_.append(line);
      written = sink_.writeOut(pending_);
      pending_.clear();
    } else if (!line.empty()) {
      written = sink_.writeOut(line);
    }
  }
  if (!written && onBroken_) onBroken_();
}

void Output::writeLine(const Json& object) {
  std::string line;
  if (serialize(object, line)) emit(line, false);
}

void Output::writeLineSoon(const Json& object) {
  std::string line;
  if (serialize(object, line)) emit(line, true);
}

void Output::writeSerializedLine(std::string_view line) { emit(line, false); }

void Output::flush() { emit({}, false); }

void Output::logLine(std::string_view text) {
  std::string line = "vantor-agent: ";
  line.append(text);
  line.push_back('\n');
  sink_.writeErr(line);
}

}  // namespace vantor
