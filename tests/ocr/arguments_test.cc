#include "core/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::ocr {
namespace {

using Kind = ParseOutcome::Kind;
using Args = std::vector<std::string>;

struct ArgCase {
  const char* name;
  Args args;
  Kind kind;
  std::string error;  // for failures
};

class ArgumentFailures : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentFailures, EndWithTheirMessage) {
  const ArgCase& c = GetParam();
  ParseOutcome out = parseArguments(c.args);
  EXPECT_EQ(out.kind, c.kind);
  EXPECT_EQ(out.error, c.error);
}

const std::string kNeedsNumber = "--max-pages needs a number";

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentFailures,
    testing::Values(
        ArgCase{"NoArguments", {}, Kind::failure, kUsage},
        ArgCase{"OnlyOptions", {"--fast", "--max-pages", "3"}, Kind::failure, kUsage},
        ArgCase{"LanguagesLast", {"a.png", "--languages"}, Kind::failure,
                "--languages needs a value"},
        ArgCase{"MaxPagesLast", {"a.png", "--max-pages"}, Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesZero", {"--max-pages", "0", "a.png"}, Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesNegative", {"--max-pages", "-3", "a.png"}, Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesFraction", {"--max-pages", "2.5", "a.png"}, Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesEmpty", {"--max-pages", "", "a.png"}, Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesLeadingSpace", {"--max-pages", " 7", "a.png"}, Kind::failure,
                kNeedsNumber},
        ArgCase{"MaxPagesTwoSigns", {"--max-pages", "+-7", "a.png"}, Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesOnlySign", {"--max-pages", "+", "a.png"}, Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesOverflow", {"--max-pages", "9223372036854775808", "a.png"},
                Kind::failure, kNeedsNumber},
        ArgCase{"MaxPagesTakesOptionAsValue", {"--max-pages", "--fast", "a.png"}, Kind::failure,
                kNeedsNumber},
        ArgCase{"BareDoubleDash", {"a.png", "--"}, Kind::failure, "unknown option --"},
        ArgCase{"UnknownOption", {"--verbose", "a.png"}, Kind::failure,
                "unknown option --verbose"},
        ArgCase{"OptionsAreCaseSensitive", {"--FAST", "a.png"}, Kind::failure,
                "unknown option --FAST"},
        ArgCase{"UnknownBeforeSupported", {"--verbose", "--supported-languages"}, Kind::failure,
                "unknown option --verbose"},
        ArgCase{"UnknownAfterSupportedNeverRead", {"--supported-languages", "--verbose"},
                Kind::supportedLanguages, ""},
        ArgCase{"SupportedAfterFast", {"--fast", "--supported-languages"},
                Kind::supportedLanguages, ""},
        ArgCase{"BadValueBeforeSupported", {"--max-pages", "x", "--supported-languages"},
                Kind::failure, kNeedsNumber},
        ArgCase{"JobsLast", {"a.png", "--jobs"}, Kind::failure, "--jobs needs a number"},
        ArgCase{"JobsZero", {"--jobs", "0", "a.png"}, Kind::failure, "--jobs needs a number"},
        ArgCase{"JobsNotANumber", {"--jobs", "two", "a.png"}, Kind::failure,
                "--jobs needs a number"}),
    [](const testing::TestParamInfo<ArgCase>& param) { return param.param.name; });

TEST(Arguments, DefaultsWithOnlyAFile) {
  ParseOutcome out = parseArguments({"scan.png"});
  ASSERT_EQ(out.kind, Kind::run);
  EXPECT_EQ(out.settings.languages, (Args{"ru-RU", "en-US"}));
  EXPECT_EQ(out.settings.maxPages, 200);
  EXPECT_FALSE(out.settings.fast);
  EXPECT_EQ(out.settings.file, "scan.png");
}

TEST(Arguments, OptionsAfterTheFileAndLastOfEachWins) {
  ParseOutcome out = parseArguments({"a.png", "--max-pages", "5", "--languages", "de-DE",
                                     "b.pdf", "--fast", "--max-pages", "+7", "--languages",
                                     "en-US"});
  ASSERT_EQ(out.kind, Kind::run);
  EXPECT_EQ(out.settings.file, "b.pdf");
  EXPECT_EQ(out.settings.maxPages, 7);
  EXPECT_TRUE(out.settings.fast);
  EXPECT_EQ(out.settings.jobs, 0);  // one worker per CPU
  EXPECT_EQ(out.settings.languages, (Args{"en-US"}));
}

TEST(Arguments, LanguagesTakesTheNextArgumentWhateverItLooksLike) {
  ParseOutcome out = parseArguments({"--languages", "--fast", "file.png"});
  ASSERT_EQ(out.kind, Kind::run);
  EXPECT_EQ(out.settings.languages, (Args{"--fast"}));
  EXPECT_FALSE(out.settings.fast);
  EXPECT_EQ(out.settings.file, "file.png");
}

TEST(Arguments, JobsSetsTheWorkerCount) {
  ParseOutcome out = parseArguments({"--jobs", "3", "a.pdf", "--jobs", "+2"});
  ASSERT_EQ(out.kind, Kind::run);
  EXPECT_EQ(out.settings.jobs, 2);
}

TEST(Arguments, SingleDashIsAFileName) {
  ParseOutcome out = parseArguments({"-"});
  ASSERT_EQ(out.kind, Kind::run);
  EXPECT_EQ(out.settings.file, "-");
}

struct IntCase {
  const char* text;
  std::optional<std::int64_t> value;
};

TEST(Arguments, MaxPagesNumberForms) {
  const IntCase cases[] = {
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"-3", -3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"7 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not ASCII
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(parseInt64(c.text), c.value) << '"' << c.text << '"';
  }
}

struct ListCase {
  const char* value;
  Args list;
};

TEST(Arguments, LanguageListsAreSplitTrimmedAndKeepDuplicates) {
  const ListCase cases[] = {
      {" en-US , , ru-RU ", {"en-US", "ru-RU"}},
      {"", {}},
      {",", {}},
      {" , \t ,", {}},
      {"en-US,en-US", {"en-US", "en-US"}},
      {"\ten-US\t", {"en-US"}},
      {"\xc2\xa0" "en-US" "\xe3\x80\x80", {"en-US"}},        // no-break and ideographic space
      {"\xe2\x80\x82" "de-DE" "\xe2\x80\xaf", {"de-DE"}},    // en space, narrow no-break space
      {"\nen-US", {"\nen-US"}},                               // line breaks stay
      {"en US", {"en US"}},                                   // inner space stays
      {"\xe2\x80\x8b" "en", {"\xe2\x80\x8b" "en"}},           // zero-width space is no separator
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(parseLanguageList(c.value), c.list) << '"' << c.value << '"';
  }
}

TEST(Arguments, EmptyLanguageListIsKept) {
  ParseOutcome out = parseArguments({"--languages", "", "a.png"});
  ASSERT_EQ(out.kind, Kind::run);
  EXPECT_TRUE(out.settings.languages.empty());
}

}  // namespace
}  // namespace vantor::ocr
