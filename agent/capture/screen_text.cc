#include "capture/screen_text.h"

#include <algorithm>
#include <stdexcept>

#include "display/geometry.h"

namespace vantor {

std::vector<std::string> screenTextLanguages(const std::vector<std::string>& supported) {
  std::vector<std::string> kept;
  for (const std::string& code : kScreenTextLanguages)
    if (std::find(supported.begin(), supported.end(), code) != supported.end()) kept.push_back(code);
  return kept;
}

Rect desktopBox(const Rect& b, const Rect& r) {
  const double rx = r.origin.x, ry = r.origin.y, rw = r.size.width, rh = r.size.height;
  const double maxY = b.origin.y + b.size.height;
  return Rect::make(rx + rw * b.origin.x, ry + rh * (1 - maxY), b.size.width * rw, b.size.height * rh);
}

Json recognizeScreenText(TextRecognizer& engine, const Image& image, const Rect& region, bool fast) {
  const RecognitionLevel level = fast ? RecognitionLevel::Fast : RecognitionLevel::Accurate;
  // A failed query counts as an empty list: the engine's own defaults apply.
  const std::vector<std::string> languages =
      screenTextLanguages(engine.supportedLanguages(level).value_or(std::vector<std::string>{}));
  RecognitionResult result = engine.recognize(image, level, !fast, languages);
  if (!result.ok) throw std::runtime_error(result.error);
  Json items = Json::array();
  for (const TextRun& run : result.runs) {
    items.push_back(Json{{"text", run.text},
                         {"confidence", static_cast<double>(run.confidence)},
                         {"box", rectJSON(desktopBox(run.box, region))}});
  }
  return items;
}

}  // namespace vantor
