#pragma once
// A screen and a text recogniser for tests: the screen paints a known
// pattern at whatever size is asked, the recogniser answers what the test
// set up, and both record every call.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/text_recognizer.h"

namespace vantor::testing {

struct CaptureCall {
  bool windowsOnly = false;  // captureWindows rather than captureScreen
  Rect rect;
  uint32_t displayId = 0;
  int pixelWidth = 0, pixelHeight = 0;
  std::vector<uint32_t> windows;
};

// Holds a capture until opened, so a test can make one never return and
// still end cleanly.
class Gate {
 public:
  void open();
  void waitOpen();
  bool entered();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool entered_ = false;
};

class ScriptedCapture : public CaptureService {
 public:
  CaptureResult captureScreen(const Rect& rect, uint32_t displayId, int pixelWidth, int pixelHeight) override;
  CaptureResult captureWindows(const Rect& rect, int pixelWidth, int pixelHeight,
                               const std::vector<uint32_t>& windowsFrontToBack) override;

  // The pattern: pixel (x, y) is R = x mod 256, G = y mod 256, B = 7, A = 255.
  static Image pattern(int width, int height);

  std::vector<CaptureCall> calls();
  // Set: the next capture waits on it (shared so a late thread outlives the test's own copy).
  std::shared_ptr<Gate> hold;
  // Set: every capture fails with this.
  std::optional<CaptureResult> failure;

 private:
  CaptureResult answer(CaptureCall call);
  std::mutex lock_;  // guards calls_, hold
  std::vector<CaptureCall> calls_;
};

struct RecognizeCall {
  int width = 0, height = 0;
  RecognitionLevel level = RecognitionLevel::Accurate;
  bool languageCorrection = false;
  std::vector<std::string> languages;
  Image image;
};

class ScriptedRecognizer : public TextRecognizer {
 public:
  RecognitionResult recognize(const Image& image, RecognitionLevel level, bool languageCorrection,
                              const std::vector<std::string>& languages) override;
  std::optional<std::vector<std::string>> supportedLanguages(RecognitionLevel level) override;

  std::optional<std::vector<std::string>> supported = std::vector<std::string>{"en-US", "ru-RU"};  // none: the query fails
  RecognitionResult result{true, "", {}};
  std::vector<RecognizeCall> calls;
  std::vector<RecognitionLevel> supportedAsked;
};

}  // namespace vantor::testing
