#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::text {
namespace {

struct ClipCase {
  const char* name;
  std::string in;
  size_t limit;
  std::string out;
};

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, CutsOnUserPerceivedCharacters) { EXPECT_EQ(clip(GetParam().in, GetParam().limit), GetParam().out); }

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                                       // regional pair
const std::string kThumbTone = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";                                  // emoji + skin tone
const std::string kEAcute = "e\xCC\x81";                                                           // e + combining acute

INSTANTIATE_TEST_SUITE_P(
    Text, ClipTest,
    ::testing::Values(ClipCase{"Short", "abc", 5, "abc"}, ClipCase{"ExactlyLimit", "abcde", 5, "abcde"},
                      ClipCase{"OneOver", "abcdef", 5, "abcde" + kEllipsis},
                      ClipCase{"NulsRemovedFirst", std::string("ab\0\0cde", 7), 5, "abcde"},
                      ClipCase{"OnlyNuls", std::string("\0\0", 2), 5, ""},
                      ClipCase{"ZwjSequenceStraddles", "ab" + kFamily + "cd", 3, "ab" + kFamily + kEllipsis},
                      ClipCase{"FlagIsOne", kFlag + kFlag + kFlag, 2, kFlag + kFlag + kEllipsis},
                      ClipCase{"SkinToneIsOne", kThumbTone + "x", 1, kThumbTone + kEllipsis},
                      ClipCase{"CombiningMarkStays", kEAcute + kEAcute, 1, kEAcute + kEllipsis},
                      ClipCase{"CrLfIsOne", "\r\nx", 1, "\r\n" + kEllipsis},
                      ClipCase{"InvalidBytesRepaired", "a\xFF", 5, "a\xEF\xBF\xBD"}),
    [](const ::testing::TestParamInfo<ClipCase>& c) { return std::string(c.param.name); });

TEST(Text, CountsGraphemesAndStopsEarly) {
  EXPECT_EQ(graphemeCount(""), 0u);
  EXPECT_EQ(graphemeCount("a\r\nb"), 3u);
  EXPECT_EQ(graphemeCount(kFamily + kFlag + kThumbTone + kEAcute), 4u);
  EXPECT_EQ(graphemeCount(std::string(1000, 'x'), 10), 10u);
  EXPECT_EQ(graphemePrefixBytes("ab" + kFlag + "c", 3), 2 + kFlag.size());
  EXPECT_EQ(graphemePrefixBytes("ab", 9), 2u);
}

TEST(Text, TrimsHorizontalSpaceOnly) {
  EXPECT_EQ(trimHorizontalSpace("   "), "");
  EXPECT_EQ(trimHorizontalSpace("\t {\"a\":1} \t"), "{\"a\":1}");
  EXPECT_EQ(trimHorizontalSpace("\xC2\xA0{}\xE3\x80\x80"), "{}");  // no-break space, ideographic space
  EXPECT_EQ(trimHorizontalSpace("\xE2\x80\x8A{}\xE2\x80\xAF"), "{}");
  EXPECT_EQ(trimHorizontalSpace("\v{}\n"), "\v{}\n");                        // vertical space stays
  EXPECT_EQ(trimHorizontalSpace("\xE2\x80\x8B{}"), "\xE2\x80\x8B{}");        // zero-width space is not space
  EXPECT_EQ(trimHorizontalSpace(" \xFF "), "\xFF");                          // bad bytes are kept as they are
}

TEST(Text, WritingScriptOfALanguage) {
  const std::pair<std::string, std::string> cases[] = {
      {"en-US", "Latn"}, {"ru-RU", "Cyrl"}, {"uk", "Cyrl"},     {"de-DE", "Latn"},
      {"zh-Hant", "Hant"}, {"sr-Latn", "Latn"}, {"ja-JP", "Jpan"}, {"", ""},
      {"not a tag", ""},
  };
  for (const auto& [tag, script] : cases) EXPECT_EQ(text::writingScript(tag), script) << tag;
}

TEST(Text, FoldsNamesWithoutLocaleRules) {
  EXPECT_EQ(foldName("Text Editor"), "text editor");
  EXPECT_EQ(foldName("\xD0\x9F\xD0\xA0\xD0\x98"), "\xD0\xBF\xD1\x80\xD0\xB8");  // Cyrillic
  EXPECT_EQ(foldName("I"), "i");                                                // no Turkish dotless i
  EXPECT_EQ(foldName("E\xCC\x81"), "\xC3\xA9");                                 // composed after lowering
  EXPECT_EQ(foldName("\xC3\x89"), foldName("e\xCC\x81"));
  EXPECT_EQ(foldName("a\xFF"), "a\xFF");
}

}  // namespace
}  // namespace vantor::text
