#include "core/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/request_loop.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::CapturingSink;

TEST(WriteLine, CompactOneLineWithSlashesAsTheyAre) {
  CapturingSink sink;
  Output out(sink);
  out.writeLine(Json{{"path", "/tmp/a b/c.png"}, {"nested", {{"list", {1, 2.5, "x"}}}}});
  const auto lines = sink.outLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("/tmp/a b/c.png")"), std::string::npos);
  EXPECT_EQ(lines[0].find('\\'), std::string::npos);
  EXPECT_EQ(lines[0].find(' ', 0), lines[0].find("a b") + 1);  // the only space is inside the text
  EXPECT_TRUE(sink.errLines().empty());
}

TEST(WriteLine, NonFiniteNumbersAnywhereAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Json& bad : {Json{{"x", nan}}, Json{{"a", {1, 2, inf}}}, Json{{"o", {{"deep", {{"v", -inf}}}}}}}) {
    CapturingSink sink;
    Output out(sink);
    out.writeLine(bad);
    EXPECT_TRUE(sink.outLines().empty());
    ASSERT_EQ(sink.errLines().size(), 1u);
    EXPECT_EQ(sink.errLines()[0], "vantor-agent: unserializable response");
  }
}

TEST(WriteLine, InvalidUtf8FromTheDesktopIsReplacedNotDropped) {
  CapturingSink sink;
  Output out(sink);
  out.writeLine(Json{{"title", std::string("ab\xff\xfe", 4)}});
  const auto lines = sink.outLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Json::parse(lines[0])["title"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WriteLine, LongTextsComeOutAsTheGeneralWriterWritesThem) {
  // Long plain text takes a shorter path; the bytes must not change, and
  // anything that needs escaping or replacing must still get it.
  std::string b64;
  for (int i = 0; i < 6000; ++i) b64.push_back("ABCxyz019+/="[i % 12]);
  const std::string edge(4096, 'q'), under(4095, 'q');
  const Json cases[] = {
      Json{{"data", b64}, {"ok", true}, {"id", 7}, {"width", 1456}},
      Json{{"data", b64 + "\""}, {"id", "x"}},
      Json{{"data", b64 + "\\"}},
      Json{{"data", "\n" + b64}},
      Json{{"data", b64 + "\x7f"}},
      Json{{"data", b64 + "\xC3\xA9"}},
      Json{{"data", b64 + std::string("\xff\xfe", 2)}},
      Json{{"data", b64}, {"thumb", b64}, {"title", "a\"b"}, {"ocr", {{{"text", "x/y"}}}}},
      Json{{"a", edge}, {"b", under}},
      Json{{"nested", {{"data", b64}}}},
  };
  for (const Json& c : cases) {
    EXPECT_EQ(toJsonLine(c), c.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  CapturingSink sink;
  Output out(sink);
  out.writeLine(cases[0]);
  ASSERT_EQ(sink.outLines().size(), 1u);
  EXPECT_EQ(Json::parse(sink.outLines()[0]), cases[0]);
}

TEST(WriteLine, BrokenOutputIsReportedOnce) {
  CapturingSink sink;
  sink.brokenOut = true;
  Output out(sink);
  int calls = 0;
  out.setOnBrokenOutput([&] { ++calls; });
  out.writeLine(Json{{"ok", true}});
  EXPECT_EQ(calls, 1);
}

TEST(LogLine, PrefixAndOneLine) {
  CapturingSink sink;
  Output out(sink);
  out.logLine("dry-run click at 1,2");
  ASSERT_EQ(sink.errLines().size(), 1u);
  EXPECT_EQ(sink.errLines()[0], "vantor-agent: dry-run click at 1,2");
}

TEST(OneShotParams, ObjectsOnly) {
  EXPECT_EQ(oneShotParams(nullptr), Json::object());
  const std::string obj = R"({"x":1})", arr = "[1,2]", junk = "{x", num = "5";
  EXPECT_EQ(oneShotParams(&obj), Json({{"x", 1}}));
  EXPECT_EQ(oneShotParams(&arr), Json::object());
  EXPECT_EQ(oneShotParams(&junk), Json::object());
  EXPECT_EQ(oneShotParams(&num), Json::object());
}

}  // namespace
}  // namespace vantor
