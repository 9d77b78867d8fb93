#include "core/arguments.h"

#include <limits>

namespace vantor::ocr {
namespace {

// Byte length of the space separator or tab starting at s[i], 0 if none.
// Space separators (Unicode category Zs): U+0020, U+00A0, U+1680,
// U+2000..U+200A, U+202F, U+205F, U+3000.
std::size_t spaceAt(const std::string& s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  if (at(0) == 0x20 || at(0) == 0x09) return 1;
  if (left >= 2 && at(0) == 0xC2 && at(1) == 0xA0) return 2;
  if (left >= 3) {
    if (at(0) == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xAF)) return 3;
    if (at(0) == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (at(0) == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  }
  return 0;
}

// Same test for the space ending just before s[end].
std::size_t spaceBefore(const std::string& s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

std::string trimSpaces(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

ParseOutcome failure(std::string message) {
  ParseOutcome outcome;
  outcome.kind = ParseOutcome::Kind::failure;
  outcome.error = std::move(message);
  return outcome;
}

}  // namespace

std::vector<std::string> parseLanguageList(const std::string& value) {
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string piece = trimSpaces(value.substr(start, comma - start));
    if (!piece.empty()) list.push_back(std::move(piece));
    start = comma + 1;
  }
  return list;
}

std::optional<std::int64_t> parseInt64(const std::string& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  if (i == value.size()) return std::nullopt;
  // Accumulate negatively so that the minimum value fits.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (acc < (kMin + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

ParseOutcome parseArguments(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  Settings& settings = outcome.settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--supported-languages") {
      outcome.kind = ParseOutcome::Kind::supportedLanguages;
      return outcome;
    }
    if (arg == "--languages") {
      if (i + 1 == args.size()) return failure("--languages needs a value");
      settings.languages = parseLanguageList(args[++i]);
    } else if (arg == "--max-pages") {
      if (i + 1 == args.size()) return failure("--max-pages needs a number");
      std::optional<std::int64_t> n = parseInt64(args[++i]);
      if (!n || *n <= 0) return failure("--max-pages needs a number");
      settings.maxPages = *n;
    } else if (arg == "--jobs") {
      if (i + 1 == args.size()) return failure("--jobs needs a number");
      std::optional<std::int64_t> n = parseInt64(args[++i]);
      if (!n || *n <= 0) return failure("--jobs needs a number");
      settings.jobs = *n;
    } else if (arg == "--fast") {
      settings.fast = true;
    } else if (arg.rfind("--", 0) == 0) {
      return failure("unknown option " + arg);
    } else {
      settings.file = arg;
    }
  }
  if (!settings.file) return failure(kUsage);
  return outcome;
}

}  // namespace vantor::ocr
