#pragma once
// Latin and Cyrillic words told apart after a recogniser that knows both
// has read a line. Many letters are drawn alike in the two scripts ("Copy"
// and "Сору" are the same pixels), and a language model reads a word of the
// other script as look-alikes of its own whenever their shapes fit well
// enough. These rules take a second reading of such a word in a language of
// the other script and choose between the two, word by word.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::scripts {

enum class Script { none, latin, cyrillic, mixed };

// The script of the word's letters (ICU); none when it has no Latin or
// Cyrillic letter, mixed when it has both.
Script scriptOf(std::string_view utf8);

// Every letter is drawn exactly as a letter of the other script ("Сор",
// "TEKCT"): the pixels cannot tell the scripts apart.
bool drawnAlike(std::string_view utf8);

// Every letter is one that a model of the other script reads into: the exact
// look-alikes and the shapes models confuse ("д" for "g", "m" for "м").
bool mayBeOtherScript(std::string_view utf8);

// The word with every letter that has an exact look-alike in the other
// script written as that look-alike ("Сор" gives "Cop").
std::string inOtherScript(std::string_view utf8);

// b is inOtherScript(a).
bool sameShapes(std::string_view a, std::string_view b);

struct Reading {
  std::string text;
  float confidence = 0;  // 0..1
  bool fromDictionary = false;
};

// A second reading of word `word` of line `line` in a language written in
// `script`; nullopt when there is none.
using Reread = std::function<std::optional<Reading>(size_t line, size_t word, Script script)>;

// Chooses each word's reading in place. A word is read again in the other
// script when it is not a dictionary word or may be the other script's look-
// alikes. Of the two, a dictionary word wins over a non-dictionary one;
// readings drawn alike, or of confidences closer than 0.03, take the script
// of the nearest word of the line that was not in doubt (Latin when there is
// none for words drawn alike, else the more confident); otherwise the more
// confident wins. A word drawn alike that reads as nothing else alone is in
// doubt with its look-alike spelling. Returns whether any word changed.
bool chooseWordScripts(std::vector<std::vector<Reading>>& lines, const Reread& reread);

// The script a line should be read again in, as a whole: the script of its
// letters that have no look-alike (Latin when it has none), when that is one
// script and some word was read in the other; nullopt otherwise.
std::optional<Script> lineToReread(const std::vector<Reading>& words);

}  // namespace vantor::scripts
