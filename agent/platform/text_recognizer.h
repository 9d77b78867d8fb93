#pragma once
// Text recognition on an image.

#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/geometry.h"

namespace vantor {

enum class RecognitionLevel { Fast, Accurate };

struct TextRun {
  std::string text;
  double confidence = 0;  // 0..1
  // Normalised to the image (0..1 on both axes), origin bottom-left.
  Rect box;
};

struct RecognitionResult {
  bool ok = false;
  std::string error;  // the engine's reason when !ok
  std::vector<TextRun> runs;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;
  // Languages are BCP-47 codes ("en-US"); empty means the engine's default.
  virtual RecognitionResult recognize(const Image& image, RecognitionLevel level,
                                      const std::vector<std::string>& languages) = 0;
};

}  // namespace vantor
