#include "platform/tesseract/scripts.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vantor::scripts {
namespace {

// Russian letters drawn exactly as a Latin letter in the usual screen fonts
// (the Russian model has no "і", "ѕ" or "ј").
constexpr std::pair<char32_t, char32_t> kAlike[] = {
    {U'А', U'A'}, {U'В', U'B'}, {U'Е', U'E'}, {U'К', U'K'}, {U'М', U'M'}, {U'Н', U'H'}, {U'О', U'O'},
    {U'Р', U'P'}, {U'С', U'C'}, {U'Т', U'T'}, {U'Х', U'X'}, {U'а', U'a'}, {U'е', U'e'}, {U'о', U'o'},
    {U'р', U'p'}, {U'с', U'c'}, {U'у', U'y'}, {U'х', U'x'},
};
// Letters the other script's model reads into, beyond the exact look-alikes,
// as seen on screens of both scripts (bench/screen_text): the Russian model
// reads "g" as "д", "b" as "Б", "n" as "п", "m" as "т", "u" as "и"; the
// English one "м" as "m", "п" as "n", "П" as "N", "и" as "u". Only a word
// the other model turns into a dictionary word needs them: any other is
// read again for not being one.
constexpr std::u32string_view kConfusedCyrillic = U"БдиИпт";
constexpr std::u32string_view kConfusedLatin = U"mnuN";

std::u32string codePoints(std::string_view utf8) {
  std::u32string out;
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(utf8.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(utf8.data(), i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

Script letterScript(char32_t c) {
  if (!u_isalpha(static_cast<UChar32>(c))) return Script::none;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return Script::none;
  return code == USCRIPT_LATIN ? Script::latin : code == USCRIPT_CYRILLIC ? Script::cyrillic : Script::none;
}

// The exact look-alike in the other script, or 0.
char32_t alike(char32_t c) {
  for (const auto& [cyrillic, latin] : kAlike) {
    if (c == cyrillic) return latin;
    if (c == latin) return cyrillic;
  }
  return 0;
}

// True when the word has a letter and every letter passes `test`.
template <class Test>
bool everyLetter(std::string_view utf8, Test test) {
  bool any = false;
  for (const char32_t c : codePoints(utf8)) {
    if (letterScript(c) == Script::none) continue;
    if (!test(c)) return false;
    any = true;
  }
  return any;
}

constexpr float kClose = 0.03f;

}  // namespace

Script scriptOf(std::string_view utf8) {
  bool latin = false, cyrillic = false;
  for (const char32_t c : codePoints(utf8)) {
    const Script s = letterScript(c);
    latin |= s == Script::latin;
    cyrillic |= s == Script::cyrillic;
  }
  return latin && cyrillic ? Script::mixed : latin ? Script::latin : cyrillic ? Script::cyrillic : Script::none;
}

bool drawnAlike(std::string_view utf8) {
  return everyLetter(utf8, [](char32_t c) { return alike(c) != 0; });
}

bool mayBeOtherScript(std::string_view utf8) {
  return everyLetter(utf8, [](char32_t c) {
    return alike(c) != 0 || kConfusedCyrillic.find(c) != std::u32string_view::npos ||
           kConfusedLatin.find(c) != std::u32string_view::npos;
  });
}

std::string inOtherScript(std::string_view utf8) {
  std::string out;
  for (char32_t c : codePoints(utf8)) {
    if (const char32_t other = alike(c)) c = other;
    char bytes[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(c));  // c is a code point: U+FFFD stands for bad bytes
    out.append(bytes, static_cast<size_t>(n));
  }
  return out;
}

bool sameShapes(std::string_view a, std::string_view b) { return inOtherScript(a) == b; }

bool chooseWordScripts(std::vector<std::vector<Reading>>& lines, const Reread& reread) {
  bool changed = false;
  for (size_t l = 0; l < lines.size(); ++l) {
    std::vector<Reading>& words = lines[l];
    // Words left in doubt: the other reading, and whether the two are drawn alike.
    std::vector<std::optional<std::pair<Reading, bool>>> doubt(words.size());
    std::vector<bool> settled(words.size(), false);
    for (size_t w = 0; w < words.size(); ++w) {
      Reading& mine = words[w];
      const Script script = scriptOf(mine.text);
      if (script != Script::latin && script != Script::cyrillic) continue;
      settled[w] = !drawnAlike(mine.text);
      if (mine.fromDictionary && !mayBeOtherScript(mine.text)) continue;
      const Script target = script == Script::latin ? Script::cyrillic : Script::latin;
      std::optional<Reading> other = reread(l, w, target);
      if (!other || scriptOf(other->text) != target) {
        // Read alone, a word drawn alike may come back as nothing (a single
        // letter) or as itself; its other reading is known all the same.
        if (!settled[w]) doubt[w] = std::make_pair(Reading{inOtherScript(mine.text), mine.confidence, false}, true);
        continue;
      }
      const bool same = sameShapes(mine.text, other->text);
      if (mine.fromDictionary != other->fromDictionary) {
        settled[w] = true;
        if (!other->fromDictionary) continue;
      } else if (same || std::abs(mine.confidence - other->confidence) < kClose) {
        settled[w] = false;
        doubt[w] = std::make_pair(std::move(*other), same);
        continue;
      } else {
        settled[w] = true;
        if (other->confidence <= mine.confidence) continue;
      }
      mine = std::move(*other);
      changed = true;
    }
    for (size_t w = 0; w < words.size(); ++w) {
      if (!doubt[w]) continue;
      auto& [other, same] = *doubt[w];
      Script want = Script::none;
      // The nearest settled word, the left one first.
      for (size_t d = 1; d < words.size() && want == Script::none; ++d) {
        for (const bool left : {true, false}) {
          if (left ? d > w : w + d >= words.size()) continue;
          const size_t n = left ? w - d : w + d;
          if (!settled[n]) continue;
          const Script s = scriptOf(words[n].text);
          if (s == Script::latin || s == Script::cyrillic) {
            want = s;
            break;
          }
        }
      }
      if (want == Script::none) {
        const bool theirs = same ? scriptOf(other.text) == Script::latin : other.confidence > words[w].confidence;
        want = scriptOf(theirs ? other.text : words[w].text);
      }
      if (scriptOf(words[w].text) != want) {
        words[w] = std::move(other);
        changed = true;
      }
    }
  }
  return changed;
}

std::optional<Script> lineToReread(const std::vector<Reading>& words) {
  bool latin = false, cyrillic = false;
  for (const Reading& word : words) {
    for (const char32_t c : codePoints(word.text)) {
      if (alike(c)) continue;
      const Script s = letterScript(c);
      latin |= s == Script::latin;
      cyrillic |= s == Script::cyrillic;
    }
  }
  if (latin && cyrillic) return std::nullopt;
  const Script want = cyrillic ? Script::cyrillic : Script::latin;
  for (const Reading& word : words) {
    const Script s = scriptOf(word.text);
    if (s != Script::none && s != want) return want;
  }
  return std::nullopt;
}

}  // namespace vantor::scripts
