#pragma once
// The text recogniser on Tesseract, for pieces of the screen.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/text_recognizer.h"

namespace vantor {

// How a reading of Latin and Cyrillic languages together is checked for
// words read in the wrong script (see scripts.h).
enum class ScriptCheck {
  none,   // the engine's own choice
  lines,  // a line whose distinct letters are of one script is read again in that script
  words,  // a word that may be the other script's look-alikes is read again in it
};

// How screen pieces are read. The defaults are measured on 11 to 14 px
// screen text (bench/capture/screen_ocr_bench.cc, bench/screen_text; figures
// in the capture README): read as it is, 97.5 % of labels are found;
// enlarged twice, all of them, for 1.65 times the time. Three times finds
// fewer again.
struct ScreenReading {
  int fastUpscale = 1;      // the piece is enlarged this many times first
  int accurateUpscale = 2;
  bool sparse = true;       // every separate run of text on its own, not page layout
  bool darkAreasInverted = true;  // light print on dark areas made dark on light first
  ScriptCheck scripts = ScriptCheck::words;
  // Further engine variables (name, value); for measuring other settings.
  std::vector<std::pair<std::string, std::string>> engineVariables;
};

// Engines are loaded on first use and kept for later requests; calls come
// from one thread at a time.
std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading = {});

}  // namespace vantor
