#include "core/documents.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace vantor::ocr {
namespace {

using nlohmann::ordered_json;

// The encoder leaves "/" alone; the documents write it as "\/". Outside
// strings a document holds no slash, so every slash is inside a string.
std::string dump(const ordered_json& value) {
  std::string text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

void writeAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string encode(const Success& doc) {
  ordered_json pages = ordered_json::array();
  for (const PageResult& page : doc.pages) {
    if (!std::isfinite(page.confidence)) return {};
    pages.push_back({{"page", page.page}, {"text", page.text}, {"confidence", page.confidence}});
  }
  return dump({{"ok", true},
               {"engine", "vision"},
               {"languages", doc.languages},
               {"pages", std::move(pages)},
               {"truncated", doc.truncated}});
}

std::string encode(const Failure& doc) { return dump({{"ok", false}, {"error", doc.error}}); }

std::string encode(const Languages& doc) {
  return dump({{"ok", true}, {"languages", doc.languages}});
}

void emit(const std::string& encoded) {
  if (encoded.empty()) return;
  writeAll(encoded.data(), encoded.size());
  writeAll("\n", 1);
}

void fail(const std::string& message) {
  emit(encode(Failure{message}));
  std::exit(1);
}

}  // namespace vantor::ocr
