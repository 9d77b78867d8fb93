// The four result documents of vantor-ocr and how they are written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::ocr {

struct PageResult {
  std::int64_t page = 0;  // 1-based frame or page number in the file
  std::string text;
  double confidence = 0;  // 0..1
};

struct Success {
  std::vector<std::string> languages;
  std::vector<PageResult> pages;
  bool truncated = false;
};

struct Failure {
  std::string error;
};

struct Languages {
  std::vector<std::string> languages;
};

// Compact JSON of each record, slashes written as "\/", nothing else escaped
// beyond what JSON requires. Empty when the record cannot be encoded (a
// non-finite confidence).
std::string encode(const Success& doc);
std::string encode(const Failure& doc);
std::string encode(const Languages& doc);

// Writes the encoded document, then a line feed as a separate write, to
// standard output. Writes nothing when the document cannot be encoded.
void emit(const std::string& encoded);

// Emits a Failure with `message` and ends the process with status 1.
[[noreturn]] void fail(const std::string& message);

}  // namespace vantor::ocr
