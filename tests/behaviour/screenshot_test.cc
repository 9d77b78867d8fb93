// The screenshot command on the scripted desktop: which display and area
// are captured, at what pixel size, how the image is scaled, encoded,
// saved and read for text, and what each failure answers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "capture/screen_text.h"
#include "display/geometry.h"
#include "scripted/harness.h"
#include "scripted/scripted_capture.h"
#include "support/decode.h"

namespace vantor {
namespace {

using testing::AgentHarness;
using testing::ScriptedCapture;

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A main display of 1440 x 900 points at scale 2, and a second one of
// 1280 x 800 at scale 1 to its left.
class ScreenshotTest : public ::testing::Test {
 protected:
  ScreenshotTest() {
    auto& d = h.platform.scriptedDisplays();
    d.add(1, Rect::make(0, 0, 1440, 900), 2, "Built-in");
    d.add(2, Rect::make(-1280, 0, 1280, 800), 1, "Left");
    h.platform.captureService = &capture;
    h.platform.recognizer = &recognizer;
  }
  ~ScreenshotTest() override {
    for (const auto& p : cleanup) std::filesystem::remove_all(p);
  }

  std::string tempDir() {
    std::string dir = ::testing::TempDir() + "shot.XXXXXX";
    if (!::mkdtemp(dir.data())) ADD_FAILURE() << "mkdtemp";
    cleanup.push_back(dir);
    return dir;
  }

  ScriptedCapture capture;
  testing::ScriptedRecognizer recognizer;
  AgentHarness h;
  std::vector<std::string> cleanup;
};

TEST_F(ScreenshotTest, NoParametersCapturesTheMainDisplayAsScaledJpeg) {
  const Json r = h.run("screenshot");
  ASSERT_TRUE(r["ok"]) << r.dump().substr(0, 300);
  ASSERT_EQ(capture.calls().size(), 1u);
  const auto call = capture.calls()[0];
  EXPECT_FALSE(call.windowsOnly);
  EXPECT_EQ(call.rect, Rect::make(0, 0, 1440, 900));
  EXPECT_EQ(call.displayId, 1u);
  EXPECT_EQ(call.pixelWidth, 2880);
  EXPECT_EQ(call.pixelHeight, 1800);
  EXPECT_EQ(r["format"], "jpeg");
  EXPECT_EQ(r["width"], 1456);
  EXPECT_EQ(r["height"], 910);
  EXPECT_EQ(r["nativeWidth"], 2880);
  EXPECT_EQ(r["nativeHeight"], 1800);
  EXPECT_EQ(r["display"], "1");
  EXPECT_EQ(r["region"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 1440.0}, {"height", 900.0}}));
  EXPECT_DOUBLE_EQ(r["scale"].get<double>(), 1456.0 / 1440.0);
  EXPECT_TRUE(r["elapsedMs"].is_number_integer());
  EXPECT_FALSE(r.contains("savedTo"));
  EXPECT_FALSE(r.contains("thumb"));
  EXPECT_FALSE(r.contains("ocr"));
  const auto jpeg = testing::fromBase64(r["data"].get<std::string>());
  ASSERT_TRUE(testing::isJpeg(jpeg));
  const auto decoded = testing::decodeImage(jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1456);
  EXPECT_EQ(decoded->height, 910);
}

TEST_F(ScreenshotTest, RegionAndDisplayChoice) {
  struct Case {
    const char* name;
    Json params;
    uint32_t display;
    Rect captured;
  };
  const Case cases[] = {
      {"partly off its display is clipped", {{"region", {{"x", 1400}, {"y", -20}, {"w", 100}, {"h", 50}}}}, 1,
       Rect::make(1400, 0, 40, 30)},
      {"centre on the left display picks it", {{"region", {{"x", -300}, {"y", 100}, {"width", 400}, {"height", 50}}}},
       2, Rect::make(-300, 100, 300, 50)},
      {"a display key wins over the centre",
       {{"display", "1"}, {"region", {{"x", -300}, {"y", 100}, {"width", 400}, {"height", 50}}}}, 1,
       Rect::make(0, 100, 100, 50)},
      {"width 0 is no region", {{"region", {{"x", 10}, {"y", 10}, {"width", 0}, {"height", 50}}}}, 1,
       Rect::make(0, 0, 1440, 900)},
      {"a region that is no object is none", {{"region", "0,0,10,10"}}, 1, Rect::make(0, 0, 1440, 900)},
      {"the named display whole", {{"display", 2}}, 2, Rect::make(-1280, 0, 1280, 800)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = capture.calls().size();
    const Json r = h.run("screenshot", c.params);
    ASSERT_TRUE(r["ok"]) << r.dump().substr(0, 300);
    ASSERT_EQ(capture.calls().size(), before + 1);
    EXPECT_EQ(capture.calls().back().rect, c.captured);
    EXPECT_EQ(r["display"], std::to_string(c.display));
    EXPECT_EQ(r["region"], rectJSON(c.captured));
    // The scale refers to the clipped region.
    EXPECT_DOUBLE_EQ(r["scale"].get<double>(), r["width"].get<double>() / c.captured.size.width);
  }
}

TEST_F(ScreenshotTest, RegionErrors) {
  struct Case {
    const char* name;
    Json params;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"wholly on another display than the named one",
       {{"display", 1}, {"region", {{"x", -500}, {"y", 10}, {"width", 100}, {"height", 100}}}}, "bad_request",
       "the region is outside the display"},
      {"off every display", {{"region", {{"x", 5000}, {"y", 5000}, {"width", 10}, {"height", 10}}}}, "bad_request",
       "the region is outside the display"},
      {"overlapping by less than a point", {{"region", {{"x", 1439.5}, {"y", 10}, {"width", 10}, {"height", 10}}}},
       "bad_request", "the region is outside the display"},
      {"an unknown display", {{"display", "abc"}}, "not_found", "no display abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = h.run("screenshot", c.params);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], c.code);
    EXPECT_EQ(r["error"], c.message);
  }
  EXPECT_TRUE(capture.calls().empty());
}

TEST_F(ScreenshotTest, PixelSizeIsPointsTimesScaleRoundedHalfAwayFromZero) {
  const Json r = h.run("screenshot", {{"region", {{"x", 10}, {"y", 10}, {"width", 100.3}, {"height", 50.5}}},
                                      {"maxLongSide", 0}});
  ASSERT_TRUE(r["ok"]);
  EXPECT_EQ(capture.calls()[0].pixelWidth, 201);
  EXPECT_EQ(capture.calls()[0].pixelHeight, 101);
  EXPECT_EQ(r["width"], 201);
  EXPECT_EQ(r["nativeWidth"], 201);
}

TEST_F(ScreenshotTest, FormatAndLimits) {
  const std::string region = R"("region":{"x":0,"y":0,"width":300,"height":200})";  // 600 x 400 pixels
  struct Case {
    std::string params;
    const char* format;
    int width, height;
  };
  const Case cases[] = {
      {"{" + region + R"(,"format":"PNG"})", "jpeg", 600, 400},
      {"{" + region + R"(,"format":"png","quality":0})", "png", 600, 400},
      {"{" + region + R"(,"format":7})", "jpeg", 600, 400},
      {"{" + region + R"(,"maxLongSide":0})", "jpeg", 600, 400},
      {"{" + region + R"(,"maxLongSide":-5})", "jpeg", 600, 400},
      {"{" + region + R"(,"maxLongSide":"150.9"})", "jpeg", 150, 100},
      {"{" + region + R"(,"maxLongSide":1e300})", "jpeg", 600, 400},
      {"{" + region + R"(,"maxLongSide":601})", "jpeg", 600, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const Json r = h.run("screenshot", Json::parse(c.params));
    ASSERT_TRUE(r["ok"]) << r;
    EXPECT_EQ(r["format"], c.format);
    EXPECT_EQ(r["width"], c.width);
    EXPECT_EQ(r["height"], c.height);
    const auto bytes = testing::fromBase64(r["data"].get<std::string>());
    EXPECT_EQ(std::string(c.format) == "png", testing::isPng(bytes));
    EXPECT_EQ(std::string(c.format) == "jpeg", testing::isJpeg(bytes));
  }
}

TEST_F(ScreenshotTest, PngIsTheCaptureExactly) {
  const Json r = h.run("screenshot",
                       {{"region", {{"x", 0}, {"y", 0}, {"width", 150}, {"height", 100}}}, {"format", "png"}});
  ASSERT_TRUE(r["ok"]);
  const auto decoded = testing::decodeImage(testing::fromBase64(r["data"].get<std::string>()));
  ASSERT_TRUE(decoded);
  const Image expected = ScriptedCapture::pattern(300, 200);
  EXPECT_EQ(decoded->width, 300);
  EXPECT_EQ(decoded->rgba, expected.rgba);
}

TEST_F(ScreenshotTest, ExcludedProcessesLeaveTheirWindowsOut) {
  auto& windows = h.platform.scriptedWindows();
  windows.list = std::vector<WindowInfo>{testing::ScriptedWindows::window(10, 500, Rect::make(0, 0, 100, 100)),
                              testing::ScriptedWindows::window(11, 600, Rect::make(0, 0, 100, 100)),
                              testing::ScriptedWindows::window(12, 500, Rect::make(0, 0, 100, 100), -1),
                              testing::ScriptedWindows::window(13, 1, Rect::make(0, 0, 1440, 900), -5)};
  ASSERT_TRUE(h.run("screenshot", {{"excludePids", {500, "600", true}}})["ok"]);
  ASSERT_EQ(capture.calls().size(), 1u);
  EXPECT_TRUE(capture.calls()[0].windowsOnly);
  // Not-excluded windows front to back, then every window below the normal
  // level, whoever owns it.
  EXPECT_EQ(capture.calls()[0].windows, (std::vector<uint32_t>{11, 13, 12, 13}));
  EXPECT_EQ(capture.calls()[0].pixelWidth, 2880);
  EXPECT_EQ(windows.optionsAsked, (std::vector<uint32_t>{17, 1}));

  // Ignored: numbers as text, a single number, a process with no window.
  for (const Json& pids : {Json::array({"500"}), Json(500), Json::array({4242})}) {
    SCOPED_TRACE(pids.dump());
    ASSERT_TRUE(h.run("screenshot", {{"excludePids", pids}})["ok"]);
    EXPECT_FALSE(capture.calls().back().windowsOnly);
  }
  // Truncated to 32 bits: 4294967796 is 500.
  ASSERT_TRUE(h.run("screenshot", {{"excludePids", {4294967796.0}}})["ok"]);
  EXPECT_TRUE(capture.calls().back().windowsOnly);
}

TEST_F(ScreenshotTest, CaptureFailuresAnswerAsTheyCame) {
  h.platform.scriptedPermissions().screenRecording = false;
  Json r = h.run("screenshot");
  EXPECT_EQ(r["code"], "permission");
  EXPECT_EQ(r["error"], "Screen Recording permission is off");
  EXPECT_TRUE(capture.calls().empty());

  h.platform.scriptedPermissions().screenRecording = true;
  capture.failure = CaptureResult{std::nullopt, "failed", "screen capture failed: the X server went away"};
  r = h.run("screenshot");
  EXPECT_EQ(r["code"], "failed");
  EXPECT_EQ(r["error"], "screen capture failed: the X server went away");

  capture.failure = CaptureResult{};
  r = h.run("screenshot");
  EXPECT_EQ(r["code"], "failed");
  EXPECT_EQ(r["error"], "screen capture returned nothing");
}

TEST_F(ScreenshotTest, CaptureThatNeverReturnsTimesOutAndTheNextRequestIsServed) {
  auto gate = std::make_shared<testing::Gate>();
  capture.hold = gate;
  const auto start = std::chrono::steady_clock::now();
  const Json r = h.run("screenshot");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r["code"], "timeout");
  EXPECT_EQ(r["error"], "screen capture timed out");
  EXPECT_GE(waited, 9.9);
  EXPECT_TRUE(gate->entered());
  const Json next = h.run("screenshot", {{"maxLongSide", 100}});
  EXPECT_TRUE(next["ok"]);
  EXPECT_EQ(next["width"], 100);
  // Let the abandoned capture finish while the test's objects still exist.
  gate->open();
  for (int i = 0; i < 200 && capture.calls().size() < 2; ++i) ::usleep(5000);
  ::usleep(50000);
}

TEST_F(ScreenshotTest, SavePathWritesTheWholeFileAndThumbComesFromTheFullCapture) {
  const std::string dir = tempDir();
  const std::string path = dir + "/shot.png";
  {
    std::ofstream old(path);
    old << "an older, much longer file that must be replaced whole, not overwritten in part..........";
  }
  const Json r = h.run("screenshot", {{"format", "png"}, {"savePath", path}, {"thumbLongSide", 200},
                                      {"region", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 150}}}});
  ASSERT_TRUE(r["ok"]) << r;
  EXPECT_EQ(r["savedTo"], path);
  EXPECT_FALSE(r.contains("data"));
  const auto saved = testing::decodeImage(readFile(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->rgba, ScriptedCapture::pattern(600, 300).rgba);
  const auto thumb = testing::decodeImage(testing::fromBase64(r["thumb"].get<std::string>()));
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width, 200);
  EXPECT_EQ(thumb->height, 100);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  const Json none = h.run("screenshot", {{"thumbLongSide", 0}, {"maxLongSide", 10}});
  EXPECT_FALSE(none.contains("thumb"));
}

TEST_F(ScreenshotTest, FailedSaveLeavesNoFileAndNoReply) {
  const std::string dir = tempDir();
  const Json r = h.run("screenshot", {{"savePath", dir + "/missing/shot.jpg"}});
  EXPECT_EQ(r["code"], "failed");
  EXPECT_NE(r["error"].get<std::string>().find("No such file or directory"), std::string::npos) << r;
  EXPECT_FALSE(r.contains("data"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(ScreenshotTest, OcrReadsTheCropAtFullResolutionWithBoxesInPoints) {
  recognizer.result.runs = {TextRun{"Open", 0.3f, Rect::make(0.25, 0.5, 0.5, 0.25)},
                            TextRun{"Below", 1.0f, Rect::make(0, 0, 1, 0.1)},
                            TextRun{"Above", 0.5f, Rect::make(0, 0.9, 1, 0.1)}};
  const Json r = h.run("screenshot", {{"ocr", true}, {"maxLongSide", 100},
                                      {"ocrRegion", {{"x", 100.2}, {"y", 50}, {"width", 200}, {"height", 100}}}});
  ASSERT_TRUE(r["ok"]) << r;
  ASSERT_EQ(recognizer.calls.size(), 1u);
  const auto& call = recognizer.calls[0];
  // 100.2 points at 2 pixels each start inside pixel 200: the crop widens to
  // whole pixels, 200..601 by 100..300, at full resolution whatever maxLongSide is.
  EXPECT_EQ(call.width, 401);
  EXPECT_EQ(call.height, 200);
  EXPECT_EQ(call.image.rgba[0], 200);  // the pattern's red is x
  EXPECT_EQ(call.image.rgba[1], 100);  // and its green y
  EXPECT_EQ(call.level, RecognitionLevel::Accurate);
  EXPECT_TRUE(call.languageCorrection);
  EXPECT_EQ(call.languages, (std::vector<std::string>{"ru-RU", "en-US"}));

  const Json& items = r["ocr"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "Open");
  EXPECT_EQ(items[0]["confidence"].dump(), "0.30000001192092896");
  EXPECT_EQ(items[0]["box"], (Json{{"x", 150.2}, {"y", 75.0}, {"width", 100.0}, {"height", 25.0}}));
  // Recogniser order kept; the bottom band ends at the region's bottom, the
  // top band starts at its top.
  EXPECT_EQ(items[1]["text"], "Below");
  EXPECT_DOUBLE_EQ(items[1]["box"]["y"].get<double>() + items[1]["box"]["height"].get<double>(), 150);
  EXPECT_EQ(items[2]["text"], "Above");
  EXPECT_DOUBLE_EQ(items[2]["box"]["y"].get<double>(), 50);
}

TEST_F(ScreenshotTest, OcrRegionUnderFourPointsReadsTheWholeCapture) {
  for (const Json& ocrRegion : {Json{{"x", 10}, {"y", 10}, {"width", 2}, {"height", 50}},
                                Json{{"x", 5000}, {"y", 10}, {"width", 50}, {"height", 50}}, Json("everything")}) {
    SCOPED_TRACE(ocrRegion.dump());
    recognizer.calls.clear();
    recognizer.result.runs = {TextRun{"All", 0.5f, Rect::make(0, 0, 1, 1)}};
    const Json r = h.run("screenshot", {{"ocr", true}, {"ocrFast", true}, {"ocrRegion", ocrRegion},
                                        {"region", {{"x", 0}, {"y", 0}, {"width", 200}, {"height", 100}}}});
    ASSERT_TRUE(r["ok"]) << r;
    ASSERT_EQ(recognizer.calls.size(), 1u);
    EXPECT_EQ(recognizer.calls[0].width, 400);
    EXPECT_EQ(recognizer.calls[0].height, 200);
    EXPECT_EQ(recognizer.calls[0].level, RecognitionLevel::Fast);
    EXPECT_FALSE(recognizer.calls[0].languageCorrection);
    EXPECT_EQ(r["ocr"][0]["box"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 200.0}, {"height", 100.0}}));
  }
}

TEST_F(ScreenshotTest, OcrLanguagesAreTheDefaultsTheEngineReads) {
  struct Case {
    std::optional<std::vector<std::string>> supported;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::vector<std::string>{"en-US", "de-DE"}, {"en-US"}},
      {std::vector<std::string>{"en-us", "fr-FR"}, {}},
      {std::nullopt, {}},
      {std::vector<std::string>{"en-US", "ru-RU"}, {"ru-RU", "en-US"}},
  };
  for (const Case& c : cases) {
    recognizer.calls.clear();
    recognizer.supported = c.supported;
    const Json r = h.run("screenshot", {{"ocr", true}, {"ocrFast", true}});
    ASSERT_TRUE(r["ok"]) << r;
    ASSERT_EQ(recognizer.calls.size(), 1u);
    EXPECT_EQ(recognizer.calls[0].languages, c.expected);
    EXPECT_EQ(r["ocr"], Json::array());
  }
  EXPECT_EQ(recognizer.supportedAsked.back(), RecognitionLevel::Fast);
}

TEST_F(ScreenshotTest, RecognitionFailureEndsTheCommandButKeepsTheSavedFile) {
  const std::string path = tempDir() + "/shot.jpg";
  recognizer.result = RecognitionResult{false, "Failed loading language 'rus'", {}};
  const Json r = h.run("screenshot", {{"ocr", true}, {"savePath", path}});
  EXPECT_EQ(r["code"], "failed");
  EXPECT_EQ(r["error"], "Failed loading language 'rus'");
  EXPECT_FALSE(r.contains("savedTo"));
  EXPECT_TRUE(testing::isJpeg(readFile(path)));
}

TEST(ScreenTextBoxes, NormalisedBoxesBecomeDesktopPoints) {
  const Rect region = Rect::make(100, 50, 200, 100);
  EXPECT_EQ(desktopBox(Rect::make(0.25, 0.5, 0.5, 0.25), region), Rect::make(150, 75, 100, 25));
  EXPECT_EQ(desktopBox(Rect::make(0, 0.75, 1, 0.25), region).origin.y, 50);   // touches the top
  EXPECT_EQ(desktopBox(Rect::make(0, 0, 1, 0.25), region).maxY(), 150);       // touches the bottom
  EXPECT_EQ(screenTextLanguages({"en-US"}), (std::vector<std::string>{"en-US"}));
}

}  // namespace
}  // namespace vantor
