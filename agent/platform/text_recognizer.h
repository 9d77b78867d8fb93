#pragma once
// Text recognition on an image.

#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/geometry.h"

namespace vantor {

enum class RecognitionLevel { Fast, Accurate };

struct TextRun {
  std::string text;
  float confidence = 0;  // 0..1
  // Normalised to the image (0..1 on both axes), origin bottom-left.
  Rect box;
};

struct RecognitionResult {
  bool ok = false;
  std::string error;  // the engine's reason when !ok
  std::vector<TextRun> runs;
};

// Calls come from one thread at a time. An engine is kept loaded between
// calls.
class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Languages are BCP-47 codes ("en-US"); empty means the engine's default.
  // languageCorrection lets the engine's dictionaries correct what it reads.
  virtual RecognitionResult recognize(const Image& image, RecognitionLevel level, bool languageCorrection,
                                      const std::vector<std::string>& languages) = 0;
  // The languages the engine reads at this level; none when the query fails.
  virtual std::optional<std::vector<std::string>> supportedLanguages(RecognitionLevel level) = 0;
};

}  // namespace vantor
