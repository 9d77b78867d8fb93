// Command line of vantor-ocr: settings and the order in which options are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor::ocr {

struct Settings {
  std::vector<std::string> languages{"ru-RU", "en-US"};
  std::int64_t maxPages = 200;  // always at least 1
  bool fast = false;
  std::int64_t jobs = 0;  // pages recognised at once; 0: one per CPU
  std::optional<std::string> file;
};

struct ParseOutcome {
  enum class Kind {
    run,                 // recognise settings.file
    supportedLanguages,  // write the Languages document, status 0
    failure,             // write a Failure with `error`, status 1
  };
  Kind kind = Kind::run;
  Settings settings;
  std::string error;
};

inline constexpr const char* kUsage =
    "usage: vantor-ocr [--languages ru-RU,en-US] [--max-pages N] <file>";

// Parses the arguments after the program name, left to right; the first error
// or --supported-languages ends the parse. A run without a file is the usage
// failure.
ParseOutcome parseArguments(const std::vector<std::string>& args);

// "a, b,,c" -> {"a", "b", "c"}: split at commas, trim Unicode space
// separators and tabs (not line breaks), drop empty pieces, keep duplicates.
std::vector<std::string> parseLanguageList(const std::string& value);

// Optional sign, one or more ASCII digits, within the signed 64-bit range.
std::optional<std::int64_t> parseInt64(const std::string& value);

}  // namespace vantor::ocr
