// Text recognition on Tesseract 5: one engine per Recognizer, loaded on first
// use and reused for every image after that.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantor::textrec {

enum class Level {
  accurate,  // full resolution
  fast,      // high-resolution images read at a lower resolution, narrower than tall
};

enum class Layout {
  page,    // automatic page segmentation: columns, paragraphs (documents)
  sparse,  // every separate run of text on its own (screens)
};

struct Options {
  std::vector<std::string> languages;  // BCP-47, in priority order; empty: English
  Level level = Level::accurate;
  Layout layout = Layout::page;
  // Further Tesseract variables (name, value), set when the engine is
  // loaded, after the level's own; for measuring other settings.
  std::vector<std::pair<std::string, std::string>> engineVariables;
  // Also report each line's words (TextRun::words).
  bool words = false;
};

// Pixels per inch on each axis.
struct Resolution {
  int horizontal = 0;
  int vertical = 0;
};

// Pixels owned by the caller. 1 byte per pixel is grey, 3 is R,G,B, 4 is
// R,G,B,A (blended onto white). Rows are bytesPerLine apart.
struct ImageView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int bytesPerPixel = 1;
  int bytesPerLine = 0;
  int resolution = 0;  // pixels per inch (vertical); 0 lets the engine estimate it
  int horizontalResolution = 0;  // when it differs from `resolution`; 0: the same
};

// One word of a line, its box as the line's.
struct Word {
  std::string text;
  float confidence = 0;  // 0..1
  bool fromDictionary = false;  // found in the language's word lists
  double x = 0, y = 0, width = 0, height = 0;
};

// One text line. The box is normalised to the upright image: 0..1 on each
// axis, origin bottom-left, y up.
struct TextRun {
  std::string text;
  float confidence = 0;  // 0..1
  double x = 0, y = 0, width = 0, height = 0;
  std::vector<Word> words;  // left to right, when Options::words asks for them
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
  // engine's order. Throws RecognitionError. One thread at a time; Recognizers on different threads run side by side.
  std::vector<TextRun> recognize(const ImageView& image, std::uint32_t orientation = 1);

  // The resolution this level reads documents at, in pixels per inch, or 0
  // when it reads them as given. A source that can draw at any resolution
  // (a PDF page) saves work by drawing at this one.
  int documentResolution() const;
  // The same on both axes: the fast level reads text narrower than tall.
  Resolution documentResolutions() const;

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
