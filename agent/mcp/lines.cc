#include "mcp/lines.h"

namespace vantor::mcp {

void Lines::end(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const bool overlong = dropping_ || line.size() > maxLine_;
  dropping_ = false;
  fn_(overlong ? std::string_view() : line, overlong);
}

void Lines::feed(std::string_view chunk) {
  for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
    if (partial_.empty()) {
      end(chunk.substr(0, nl));
    } else {
      partial_.append(chunk.substr(0, nl));
      end(partial_);
      partial_.clear();
    }
  }
  if (dropping_) return;
  // One byte more than the limit may still be a line's carriage return.
  if (partial_.size() + chunk.size() > maxLine_ + 1) {
    dropping_ = true;
    std::string().swap(partial_);
    return;
  }
  partial_.append(chunk);
}

void Lines::finish() {
  if (!partial_.empty() || dropping_) end(partial_);
  std::string().swap(partial_);
}

}  // namespace vantor::mcp
