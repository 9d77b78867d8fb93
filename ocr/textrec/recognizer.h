// Text recognition on Tesseract 5: one engine per Recognizer, loaded on first
// use and reused for every image after that.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantor::textrec {

enum class Level {
  accurate,  // full resolution, light-on-dark retry
  fast,      // high-resolution images read at 80 ppi, no light-on-dark retry
};

enum class Layout {
  page,    // automatic page segmentation: columns, paragraphs (documents)
  sparse,  // every separate run of text on its own (screens)
};

struct Options {
  std::vector<std::string> languages;  // BCP-47, in priority order; empty: English
  Level level = Level::accurate;
  Layout layout = Layout::page;
};

// Pixels owned by the caller. 1 byte per pixel is grey, 3 is R,G,B, 4 is
// R,G,B,A (blended onto white). Rows are bytesPerLine apart.
struct ImageView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int bytesPerPixel = 1;
  int bytesPerLine = 0;
  int resolution = 0;  // pixels per inch; 0 lets the engine estimate it
};

// One text line. The box is normalised to the upright image: 0..1 on each
// axis, origin bottom-left, y up.
struct TextRun {
  std::string text;
  float confidence = 0;  // 0..1
  double x = 0, y = 0, width = 0, height = 0;
};

// The engine's own reason, e.g. a language it has no model for.
class RecognitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Recognizer {
 public:
  explicit Recognizer(Options options);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Turns the image upright by `orientation` (the EXIF/TIFF orientation tag,
  // 1..8; other values count as 1), then returns its text lines in the
  // engine's order. Throws RecognitionError. Not thread-safe.
  std::vector<TextRun> recognize(const ImageView& image, std::uint32_t orientation = 1);

  // The resolution this level reads documents at, in pixels per inch, or 0
  // when it reads them as given. A source that can draw at any resolution
  // (a PDF page) saves work by drawing at this one.
  int documentResolution() const;

 private:
  struct Engine;
  void load();

  Options options_;
  std::unique_ptr<Engine> engine_;
};

// Sends the messages Tesseract and Leptonica print on their own to nowhere.
// Called by Recognizer; callers that use Leptonica before may call it first.
void silenceEngineMessages();

}  // namespace vantor::textrec
