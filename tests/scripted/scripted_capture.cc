#include "scripted/scripted_capture.h"

namespace vantor::testing {

void Gate::open() {
  std::lock_guard<std::mutex> hold(lock_);
  open_ = true;
  changed_.notify_all();
}

void Gate::waitOpen() {
  std::unique_lock<std::mutex> hold(lock_);
  entered_ = true;
  changed_.notify_all();
  changed_.wait(hold, [&] { return open_; });
}

bool Gate::entered() {
  std::lock_guard<std::mutex> hold(lock_);
  return entered_;
}

Image ScriptedCapture::pattern(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  }
  return image;
}

CaptureResult ScriptedCapture::answer(CaptureCall call) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
    gate = std::move(hold);
    hold.reset();
  }
  if (gate) gate->waitOpen();
  if (failure) return *failure;
  return CaptureResult{pattern(call.pixelWidth, call.pixelHeight), "", ""};
}

CaptureResult ScriptedCapture::captureScreen(const Rect& rect, uint32_t displayId, int pixelWidth, int pixelHeight) {
  return answer(CaptureCall{false, rect, displayId, pixelWidth, pixelHeight, {}});
}

CaptureResult ScriptedCapture::captureWindows(const Rect& rect, int pixelWidth, int pixelHeight,
                                              const std::vector<uint32_t>& windowsFrontToBack) {
  return answer(CaptureCall{true, rect, 0, pixelWidth, pixelHeight, windowsFrontToBack});
}

std::vector<CaptureCall> ScriptedCapture::calls() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

RecognitionResult ScriptedRecognizer::recognize(const Image& image, RecognitionLevel level, bool languageCorrection,
                                                const std::vector<std::string>& languages) {
  calls.push_back(RecognizeCall{image.width, image.height, level, languageCorrection, languages, image});
  return result;
}

std::optional<std::vector<std::string>> ScriptedRecognizer::supportedLanguages(RecognitionLevel level) {
  supportedAsked.push_back(level);
  return supported;
}

}  // namespace vantor::testing
