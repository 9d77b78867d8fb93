#pragma once
// Bytes cut into lines (LF or CRLF), however the chunks fall.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantor::mcp {

class Lines {
 public:
  // Called with each line, its terminator removed; `overlong` when the line
  // passed the limit and was dropped rather than kept whole.
  using Fn = std::function<void(std::string_view line, bool overlong)>;
  Lines(size_t maxLine, Fn fn) : maxLine_(maxLine), fn_(std::move(fn)) {}
  void feed(std::string_view chunk);
  // End of input: a last line without a line feed is still a line.
  void finish();

 private:
  void end(std::string_view line);
  size_t maxLine_;
  Fn fn_;
  std::string partial_;
  bool dropping_ = false;
};

}  // namespace vantor::mcp
