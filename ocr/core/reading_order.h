// Reading order of recognised text runs: top to bottom, left to right.
#pragma once

#include <string>
#include <vector>

namespace vantor::ocr {

// A recognised text run. The box is normalised to the upright page: 0..1 on
// each axis, origin at the bottom-left corner, y growing upwards.
struct TextFragment {
  double x = 0, y = 0, width = 0, height = 0;
  std::string text;
  float confidence = 0;
};

struct OrderedText {
  std::string text;
  double confidence = 0;
};

// Sorts the fragments (stable: ties keep the order given) into lines, joins
// a line's runs with " " and the lines with "\n", and averages the
// confidences in sorted order. No fragments: empty text, confidence 0.
OrderedText orderedText(std::vector<TextFragment> fragments);

}  // namespace vantor::ocr
