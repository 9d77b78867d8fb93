#include "core/documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vantor::ocr {
namespace {

TEST(Documents, WrittenFormsMatchTheExamples) {
  EXPECT_EQ(encode(Success{{"ru-RU", "en-US"}, {{1, "", 0}}, false}),
            R"({"ok":true,"engine":"vision","languages":["ru-RU","en-US"],)"
            R"("pages":[{"page":1,"text":"","confidence":0.0}],"truncated":false})");
  EXPECT_EQ(encode(Failure{"file not readable"}), R"({"ok":false,"error":"file not readable"})");
  EXPECT_EQ(encode(Languages{{"en-US", "ru-RU"}}), R"({"ok":true,"languages":["en-US","ru-RU"]})");
  EXPECT_EQ(encode(Languages{}), R"({"ok":true,"languages":[]})");
  EXPECT_EQ(encode(Success{{}, {}, true}),
            R"({"ok":true,"engine":"vision","languages":[],"pages":[],"truncated":true})");
}

TEST(Documents, SlashesAreEscapedAndNothingElseBeyondJson) {
  const std::string text = "1/2 \xd0\x96 \"q\" back\\slash\nline\ttab\x01 </b>";
  const std::string out = encode(Success{{"a/b"}, {{3, text, 0.5}}, false});
  EXPECT_NE(out.find(R"("1\/2 )"), std::string::npos);
  EXPECT_NE(out.find(R"(<\/b>)"), std::string::npos);
  EXPECT_NE(out.find(R"(["a\/b"])"), std::string::npos);
  EXPECT_NE(out.find("\xd0\x96"), std::string::npos);  // UTF-8 written as is
  EXPECT_NE(out.find(R"(\"q\" back\\slash\nline\ttab\u0001)"), std::string::npos);
  EXPECT_EQ(out.find('/'), out.find("\\/") + 1);  // every slash follows a backslash
  nlohmann::json parsed = nlohmann::json::parse(out);
  EXPECT_EQ(parsed["pages"][0]["text"], text);
  EXPECT_EQ(parsed["pages"][0]["page"], 3);
}

TEST(Documents, ConfidenceReadsBackAsTheSameDouble) {
  const double values[] = {0.375, 0.30000001192092896, 1.0 / 3.0, 1e-300, 1.0};
  for (double v : values) {
    nlohmann::json parsed = nlohmann::json::parse(encode(Success{{}, {{1, "x", v}}, false}));
    EXPECT_EQ(parsed["pages"][0]["confidence"].get<double>(), v);
  }
}

TEST(Documents, NonFiniteConfidenceCannotBeEncoded) {
  EXPECT_EQ(encode(Success{{}, {{1, "x", std::nan("")}}, false}), "");
  EXPECT_EQ(encode(Success{{}, {{1, "x", std::numeric_limits<double>::infinity()}}, false}), "");
}

TEST(Documents, InvalidUtf8DoesNotThrow) {
  const std::string out = encode(Failure{"bad \xff byte"});
  EXPECT_NO_THROW(nlohmann::json::parse(out));
}

}  // namespace
}  // namespace vantor::ocr
