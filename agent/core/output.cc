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

std::string toJsonLine(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Output::writeLine(const Json& object) {
  std::string line;
  bool ok = isSerializable(object);
  if (ok) {
    try {
      line = toJsonLine(object);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) {
    sink_.writeErr("vantor-agent: unserializable response\n");
    return;
  }
  line.push_back('\n');
  bool written;
  {
    std::lock_guard<std::mutex> lock(outputLock_);
    written = sink_.writeOut(line);
  }
  if (!written && onBroken_) onBroken_();
}

void Output::logLine(std::string_view text) {
  std::string line = "vantor-agent: ";
  line.append(text);
  line.push_back('\n');
  sink_.writeErr(line);
}

}  // namespace vantor
