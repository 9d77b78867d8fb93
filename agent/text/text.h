#pragma once
// Unicode text rules shared by the commands, all from ICU: white space,
// case folding for name comparison, and user-perceived characters
// (extended grapheme clusters). Input is UTF-8; bytes that are not valid
// UTF-8 read as U+FFFD. Thread-safe: no shared state.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::text {

// Space separators (general category Zs) and the horizontal tab; line
// breaks and other vertical space are not horizontal.
bool isHorizontalSpace(char32_t c);

// The text without horizontal space at either end. Returns a view into
// the argument. Invalid UTF-8 is never trimmed into.
std::string_view trimHorizontalSpace(std::string_view utf8);

// Lower-cased by each character's own mapping (no locale rules) and put in
// composed normal form, so canonically equivalent texts fold alike.
std::string foldName(std::string_view utf8);

// The number of user-perceived characters, counting no further than
// stopAfter (pass the limit being checked to bound the work).
size_t graphemeCount(std::string_view utf8, size_t stopAfter = SIZE_MAX);

// Byte length of the first `count` user-perceived characters (all of the
// text when it has fewer). Offsets refer to valid UTF-8 (see validUtf8).
size_t graphemePrefixBytes(std::string_view utf8, size_t count);

// The user-perceived characters of the text in order, each as its UTF-16
// code units (a CR LF pair is one character).
std::vector<std::u16string> graphemesUtf16(std::string_view utf8);

// Removes every NUL character; then, when more than `limit` user-perceived
// characters remain, keeps the first `limit` and appends "…" (U+2026).
// Invalid UTF-8 is replaced by U+FFFD.
std::string clip(std::string_view utf8, size_t limit);

// Valid UTF-8: the text itself; otherwise each bad sequence as U+FFFD.
std::string validUtf8(std::string_view bytes);

// The ISO 15924 script a BCP-47 language is usually written in ("en-US" gives
// "Latn", "ru-RU" "Cyrl"); empty when the tag is not understood.
std::string writingScript(std::string_view bcp47);

}  // namespace vantor::text
