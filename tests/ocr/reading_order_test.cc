#include "core/reading_order.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

namespace vantor::ocr {
namespace {

TextFragment frag(const char* text, double x, double y, double w, double h, float conf = 1) {
  return TextFragment{x, y, w, h, text, conf};
}

// Box with the given left edge and vertical centre.
TextFragment at(const char* text, double minX, double midY, double h, float conf = 1) {
  return frag(text, minX, midY - h / 2, 0.1, h, conf);
}

struct OrderCase {
  const char* name;
  std::vector<TextFragment> fragments;  // in recogniser order
  std::string text;
};

class ReadingOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(ReadingOrder, JoinsLinesAsExpected) {
  EXPECT_EQ(orderedText(GetParam().fragments).text, GetParam().text);
}

// Binary fractions keep the half-height ties exact in doubles.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadingOrder,
    testing::Values(
        OrderCase{"WorkedExample",
                  {frag("c", 0.10, 0.70, 0.30, 0.04, 0.5f), frag("b", 0.35, 0.805, 0.20, 0.04, 0.5f),
                   frag("d", 0.45, 0.69, 0.10, 0.05), frag("a", 0.10, 0.80, 0.20, 0.04)},
                  "a b\nc d"},
        OrderCase{"SlantedLineBreaksAwayFromItsAnchor",
                  {at("c", 0.5, 0.470, 0.04), at("a", 0.1, 0.500, 0.04), at("b", 0.3, 0.485, 0.04)},
                  "a b\nc"},
        OrderCase{"TallHeadingBesideSmallText",
                  {at("word", 0.6, 0.55, 0.02), at("Heading", 0.1, 0.60, 0.2)},
                  "Heading\nword"},
        OrderCase{"ZeroHeightOnlyWithEqualCentres",
                  {at("z", 0.5, 0.5, 0), at("y", 0.2, 0.5, 0), at("x", 0.1, 0.5000001, 0)},
                  "x\ny z"},
        OrderCase{"EqualCentresAndEdgesKeepRecogniserOrder",
                  {at("first", 0.2, 0.5, 0.04), at("second", 0.2, 0.5, 0.04),
                   at("third", 0.2, 0.5, 0.04)},
                  "first second third"},
        OrderCase{"ExactHalfHeightIsTheSameLine",
                  {at("right", 0.5, 0.5, 0.25), at("left", 0.25, 0.625, 0.5)},
                  "left right"},
        OrderCase{"JustOverHalfHeightIsAnotherLine",
                  {at("lower", 0.1, 0.5, 0.25), at("upper", 0.5, 0.625 + 1.0 / 1024, 0.5)},
                  "upper\nlower"},
        OrderCase{"OwnSpacesAreKept",
                  {at("two  words", 0.4, 0.5, 0.04), at(" lead", 0.1, 0.5, 0.04)},
                  " lead two  words"},
        OrderCase{"TwoColumnsInterleaveByLine",
                  {at("L1", 0.1, 0.9, 0.02), at("L2", 0.1, 0.8, 0.02), at("R1", 0.6, 0.9, 0.02),
                   at("R2", 0.6, 0.8, 0.02)},
                  "L1 R1\nL2 R2"},
        OrderCase{"HigherLineFirstWhateverTheOrderGiven",
                  {at("3", 0.1, 0.1, 0.02), at("2", 0.1, 0.5, 0.02), at("1", 0.9, 0.9, 0.02)},
                  "1\n2\n3"}),
    [](const testing::TestParamInfo<OrderCase>& param) { return param.param.name; });

TEST(ReadingOrderConfidence, MeanInSortedOrder) {
  std::vector<TextFragment> example = {
      frag("c", 0.10, 0.70, 0.30, 0.04, 0.5f), frag("b", 0.35, 0.805, 0.20, 0.04, 0.5f),
      frag("d", 0.45, 0.69, 0.10, 0.05, 1.0f), frag("a", 0.10, 0.80, 0.20, 0.04, 1.0f)};
  EXPECT_EQ(orderedText(example).confidence, 0.75);
  EXPECT_EQ(orderedText({at("x", 0, 0.5, 0.1, 0.5f), at("y", 0.5, 0.5, 0.1, 0.25f)}).confidence,
            0.375);
  // Widened from single precision, not rounded to the decimal.
  EXPECT_EQ(orderedText({at("x", 0, 0.5, 0.1, 0.3f)}).confidence, 0.30000001192092896);
  // Every run counts once, however long its text.
  EXPECT_EQ(orderedText({at("a long line of text", 0, 0.5, 0.1, 1.0f), at("x", 0.5, 0.2, 0.1, 0.0f)})
                .confidence,
            0.5);
}

TEST(ReadingOrderConfidence, NothingReadIsEmptyWithZero) {
  OrderedText none = orderedText({});
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.confidence, 0);
  OrderedText one = orderedText({at("alone ", 0.3, 0.3, 0.1, 0.625f)});
  EXPECT_EQ(one.text, "alone ");
  EXPECT_EQ(one.confidence, 0.625);
}

// The rule is not transitive for chains of overlapping lines; whatever it
// answers, the sort must keep every fragment exactly once (and, under the
// sanitizers, never step outside the sequence).
TEST(ReadingOrderConfidence, IntransitiveChainsKeepEveryFragment) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(0, 1), height(0, 0.2);
  for (int round = 0; round < 50; ++round) {
    std::vector<TextFragment> fragments;
    std::vector<std::string> names;
    for (int i = 0; i < 1 + round * 3; ++i) {
      names.push_back(std::string("w").append(std::to_string(i)));
      fragments.push_back(frag("", pos(rng), pos(rng), 0.1, height(rng)));
      fragments.back().text = names.back();
    }
    std::string text = orderedText(fragments).text;
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    std::multiset<std::string> got;
    std::stringstream in(text);
    for (std::string w; in >> w;) got.insert(w);
    EXPECT_EQ(got, std::multiset<std::string>(names.begin(), names.end()));
  }
}

}  // namespace
}  // namespace vantor::ocr
