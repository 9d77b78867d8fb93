#include "core/params.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantor {
namespace {

struct NumCase {
  const char* json;  // the value under "v"
  std::optional<double> expected;
};

class NumTest : public ::testing::TestWithParam<NumCase> {};

TEST_P(NumTest, ReadsNumbersBooleansAndNumericText) {
  const Json params = Json::parse(std::string("{\"v\":") + GetParam().json + "}");
  const auto got = num(params, "v");
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().json;
  if (got) {
    EXPECT_DOUBLE_EQ(*got, *GetParam().expected) << GetParam().json;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, NumTest,
    ::testing::Values(NumCase{"true", 1}, NumCase{"false", 0}, NumCase{"12", 12}, NumCase{"-3.5", -3.5},
                      NumCase{"\"7\"", 7}, NumCase{"\"12\"", 12}, NumCase{"\"-3.5\"", -3.5}, NumCase{"\"1e3\"", 1000},
                      NumCase{"\"0x10\"", 16}, NumCase{"\" 7\"", std::nullopt}, NumCase{"\"\\t7\"", std::nullopt},
                      NumCase{"\"7 \"", std::nullopt}, NumCase{"\"\"", std::nullopt},
                      NumCase{"\"12px\"", std::nullopt}, NumCase{"null", std::nullopt}, NumCase{"[1]", std::nullopt},
                      NumCase{"{}", std::nullopt}, NumCase{"\"7\\u00003\"", std::nullopt}));

TEST(Num, MissingKeyAndNonObjectParametersAreAbsent) {
  EXPECT_FALSE(num(Json::object(), "v"));
  EXPECT_FALSE(num(Json::array({1}), "v"));
  EXPECT_FALSE(num(Json(), "v"));
}

TEST(Num, HugeNumericTextIsInfiniteNotACrash) {
  const auto v = num(Json{{"v", "1e999"}}, "v");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isinf(*v));
}

TEST(Int, TruncatesTowardZero) {
  EXPECT_EQ(int_(Json{{"v", 2.9}}, "v"), 2);
  EXPECT_EQ(int_(Json{{"v", -2.9}}, "v"), -2);
  EXPECT_EQ(int_(Json{{"v", -0.5}}, "v"), 0);
  EXPECT_EQ(int_(Json{{"v", "3.99"}}, "v"), 3);
  EXPECT_EQ(int_(Json{{"v", true}}, "v"), 1);
}

TEST(Int, KeepsEveryDigitOfLargeIntegers) {
  EXPECT_EQ(int_(Json::parse(R"({"v":9007199254740993})"), "v"), 9007199254740993LL);
  EXPECT_EQ(int_(Json::parse(R"({"v":-9223372036854775808})"), "v"), INT64_MIN);
}

TEST(Int, ValuesThatDoNotFitAreAbsent) {
  for (const char* text : {R"({"v":1e300})", R"({"v":"nan"})", R"({"v":"inf"})", R"({"v":"1e999"})",
                           R"({"v":18446744073709551615})", R"({"v":9.3e18})"})
    EXPECT_FALSE(int_(Json::parse(text), "v")) << text;
}

TEST(Str, OnlyNonEmptyStrings) {
  EXPECT_EQ(str(Json{{"v", " "}}, "v"), " ");
  EXPECT_EQ(str(Json{{"v", " padded "}}, "v"), " padded ");
  EXPECT_FALSE(str(Json{{"v", ""}}, "v"));
  EXPECT_FALSE(str(Json{{"v", 5}}, "v"));
  EXPECT_FALSE(str(Json{{"v", true}}, "v"));
  EXPECT_FALSE(str(Json{{"v", nullptr}}, "v"));
}

TEST(Bool, BooleansAndNumbersOnly) {
  EXPECT_EQ(bool_(Json{{"v", true}}, "v"), true);
  EXPECT_EQ(bool_(Json{{"v", 1}}, "v"), true);
  EXPECT_EQ(bool_(Json{{"v", 2.5}}, "v"), true);
  EXPECT_EQ(bool_(Json{{"v", 0}}, "v"), false);
  EXPECT_EQ(bool_(Json{{"v", -0.0}}, "v"), false);
  EXPECT_FALSE(bool_(Json{{"v", "true"}}, "v"));
  EXPECT_FALSE(bool_(Json{{"v", "false"}}, "v"));
  EXPECT_FALSE(bool_(Json{{"v", nullptr}}, "v"));
}

}  // namespace
}  // namespace vantor
