#include "platform/tesseract/scripts.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace vantor::scripts {
namespace {

TEST(Scripts, LettersAndTheirLookAlikes) {
  EXPECT_EQ(scriptOf("Copy"), Script::latin);
  EXPECT_EQ(scriptOf("Сору"), Script::cyrillic);
  EXPECT_EQ(scriptOf("Сopy"), Script::mixed);  // Cyrillic С
  EXPECT_EQ(scriptOf("404"), Script::none);
  EXPECT_TRUE(drawnAlike("Сору"));
  EXPECT_TRUE(drawnAlike("TEKCT"));
  EXPECT_FALSE(drawnAlike("Раде"));  // "д" is not "g"
  EXPECT_FALSE(drawnAlike("12"));
  EXPECT_TRUE(mayBeOtherScript("Раде"));
  EXPECT_TRUE(mayBeOtherScript("Tema"));
  EXPECT_FALSE(mayBeOtherScript("Сохранить"));  // no model reads "ь" for a Latin letter
  EXPECT_FALSE(mayBeOtherScript("Shortcuts"));
  EXPECT_EQ(inOtherScript("Сор 1"), "Cop 1");
  EXPECT_EQ(inOtherScript("Type"), "Туре");
  EXPECT_TRUE(sameShapes("ТЕКСТ", "TEKCT"));
  EXPECT_FALSE(sameShapes("Нет", "Het"));  // "т" is drawn as a small capital
}

// A word as the line's reading has it: text, confidence, dictionary.
struct W {
  std::string text;
  float confidence;
  bool dictionary;
};

struct Case {
  const char* name;
  std::vector<std::vector<W>> lines;
  // The second reading of a word, by its first reading; absent: none.
  std::map<std::string, W> again;
  std::vector<std::string> expected;  // the lines' words joined by spaces
  std::set<std::string> readAgain;    // the words the rules asked to read again
};

// Named in test listings by its name rather than its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Whether any word's text differs.
bool differ(const std::vector<std::vector<Reading>>& a, const std::vector<std::vector<Reading>>& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return true;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (a[i][j].text != b[i][j].text) return true;
  }
  return false;
}

class ChooseWordScripts : public ::testing::TestWithParam<Case> {};

TEST_P(ChooseWordScripts, PicksEachWordsScript) {
  const Case& c = GetParam();
  std::vector<std::vector<Reading>> lines;
  for (const auto& line : c.lines) {
    lines.emplace_back();
    for (const W& w : line) lines.back().push_back({w.text, w.confidence, w.dictionary});
  }
  const std::vector<std::vector<Reading>> before = lines;
  std::set<std::string> asked;
  const bool changed = chooseWordScripts(lines, [&](size_t l, size_t w, Script script) -> std::optional<Reading> {
    const std::string& word = before[l][w].text;
    asked.insert(word);
    EXPECT_NE(script, scriptOf(word)) << word;
    const auto it = c.again.find(word);
    if (it == c.again.end()) return std::nullopt;
    return Reading{it->second.text, it->second.confidence, it->second.dictionary};
  });
  std::vector<std::string> got;
  for (const auto& line : lines) {
    std::string text;
    for (const Reading& r : line) text += (text.empty() ? "" : " ") + r.text;
    got.push_back(text);
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(asked, c.readAgain);
  EXPECT_EQ(changed, differ(lines, before));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ChooseWordScripts,
    ::testing::Values(
        // English words the Russian model read as look-alikes.
        Case{"DictionaryWordWins", {{{"Сору", .92f, false}}}, {{"Сору", {"Copy", .70f, true}}}, {"Copy"}, {"Сору"}},
        Case{"RussianDictionaryWordWins", {{{"TEKCT", .91f, false}}}, {{"TEKCT", {"ТЕКСТ", .96f, true}}}, {"ТЕКСТ"},
             {"TEKCT"}},
        Case{"MoreConfidentWins",
             {{{"Раде", .92f, true}, {"1", .95f, false}}, {{"Нет", .96f, true}}},
             {{"Раде", {"Page", .965f, true}}, {"Нет", {"Het", .80f, true}}},
             {"Page 1", "Нет"},
             {"Раде", "Нет"}},
        // Readings drawn alike, or of near confidence, follow the line.
        Case{"LineDecidesLookAlikes",
             {{{"Sort", .97f, true}, {"Бу", .97f, true}, {"Туре", .97f, true}}},
             {{"Бу", {"by", .96f, true}}, {"Туре", {"Type", .97f, true}}},
             {"Sort by Type"},
             {"Бу", "Туре"}},
        Case{"RussianLineKeepsItsLetters",
             {{{"Отправлено", .95f, true}, {"с", .90f, true}, {"iPhone", .90f, false}},
              {{"Сортировать", .97f, true}, {"по", .97f, true}, {"типу", .96f, true}}},
             {{"с", {"c", .85f, true}}, {"по", {"no", .96f, true}}},
             {"Отправлено с iPhone", "Сортировать по типу"},
             {"с", "iPhone", "по", "типу"}},
        Case{"AloneLookAlikeIsLatin", {{{"Туре", .97f, true}}}, {{"Туре", {"Type", .87f, true}}}, {"Type"}, {"Туре"}},
        Case{"LookAlikeReadAsNothingAlone",
             {{{"Save", .96f, true}, {"а", .95f, true}, {"Copy", .96f, true}}},
             {},
             {"Save a Copy"},
             {"а", "Copy"}},
        // Nothing to doubt, or nothing better.
        Case{"WordsBeyondDoubtAreNotReadAgain",
             {{{"Сохранить", .96f, true}, {"File", .95f, true}, {"12", .90f, false}}},
             {},
             {"Сохранить File 12"},
             {}},
        Case{"ReadingInTheSameScriptIsIgnored",
             {{{"Ипих", .90f, false}}},
             {{"Ипих", {"Ипих", .95f, true}}},
             {"Ипих"},
             {"Ипих"}}),
    [](const ::testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

TEST(Scripts, LineToReread) {
  auto line = [](std::vector<std::string> words) {
    std::vector<Reading> out;
    for (auto& w : words) out.push_back({w, 0.9f, true});
    return out;
  };
  EXPECT_EQ(lineToReread(line({"Report", "а", "Bug"})), Script::latin);
  EXPECT_EQ(lineToReread(line({"Сортировать", "по", "Type"})), Script::cyrillic);
  EXPECT_EQ(lineToReread(line({"Сору"})), Script::latin);  // no distinct letter: Latin
  EXPECT_EQ(lineToReread(line({"Версия", "Linux"})), std::nullopt);  // both scripts
  EXPECT_EQ(lineToReread(line({"Open", "File"})), std::nullopt);     // nothing in the other
}

}  // namespace
}  // namespace vantor::scripts
