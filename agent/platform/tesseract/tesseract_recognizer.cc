#include "platform/tesseract/tesseract_recognizer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "platform/tesseract/dark_areas.h"
#include "platform/tesseract/scripts.h"
#include "text/text.h"
#include "textrec/languages.h"
#include "textrec/recognizer.h"

namespace vantor {
namespace {

// A white border keeps runs at the very edge of a crop from being cut.
constexpr int kBorder = 10;
// Screens are drawn for about 96 pixels per inch.
constexpr int kScreenResolution = 96;
// Around a word read again, in pixels of the capture: less than a space.
constexpr int kWordMargin = 3;

struct Gray {
  int width = 0, height = 0;
  int upscale = 1;
  std::vector<uint8_t> px;
};

// Luma of the capture, its dark areas inverted (dark_areas.h: Tesseract
// takes one polarity for the whole image and loses light print on a dark
// panel in a light window), enlarged by bilinear interpolation and framed
// in white.
Gray prepare(const Image& image, int upscale, bool darkAreasInverted) {
  const int w = image.width, h = image.height;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
  const bool bgr = image.order == PixelOrder::BGRX;
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t* p = &image.rgba[i * 4];
    const unsigned r = bgr ? p[2] : p[0], b = bgr ? p[0] : p[2];
    luma[i] = static_cast<uint8_t>((299u * r + 587u * p[1] + 114u * b + 500u) / 1000u);
  }
  if (darkAreasInverted) invertDarkAreas(luma, w, h);
  Gray out;
  out.upscale = upscale;
  out.width = w * upscale + 2 * kBorder;
  out.height = h * upscale + 2 * kBorder;
  out.px.assign(static_cast<size_t>(out.width) * out.height, 255);
  for (int y = 0; y < h * upscale; ++y) {
    // Sample centres of the enlarged grid mapped back onto the original.
    const double sy = std::clamp((y + 0.5) / upscale - 0.5, 0.0, h - 1.0);
    const int y0 = static_cast<int>(sy), y1 = std::min(h - 1, y0 + 1);
    const double fy = sy - y0;
    uint8_t* dst = &out.px[static_cast<size_t>(y + kBorder) * out.width + kBorder];
    for (int x = 0; x < w * upscale; ++x) {
      const double sx = std::clamp((x + 0.5) / upscale - 0.5, 0.0, w - 1.0);
      const int x0 = static_cast<int>(sx), x1 = std::min(w - 1, x0 + 1);
      const double fx = sx - x0;
      auto at = [&](int xx, int yy) { return static_cast<double>(luma[static_cast<size_t>(yy) * w + xx]); };
      const double top = at(x0, y0) * (1 - fx) + at(x1, y0) * fx;
      const double bottom = at(x0, y1) * (1 - fx) + at(x1, y1) * fx;
      dst[x] = static_cast<uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
    }
  }
  return out;
}

// The part of the prepared image under a box the engine gave (normalised,
// bottom-up), widened by `margin` pixels and clipped; shares the pixels.
textrec::ImageView under(const Gray& gray, double x, double y, double w, double h, int margin) {
  const double fw = gray.width, fh = gray.height;
  const int left = std::max(0, static_cast<int>(std::floor(x * fw)) - margin);
  const int right = std::min(gray.width, static_cast<int>(std::ceil((x + w) * fw)) + margin);
  const int top = std::max(0, static_cast<int>(std::floor(fh - (y + h) * fh)) - margin);
  const int bottom = std::min(gray.height, static_cast<int>(std::ceil(fh - y * fh)) + margin);
  textrec::ImageView view{gray.px.data() + static_cast<size_t>(top) * gray.width + left,
                          std::max(0, right - left), std::max(0, bottom - top), 1, gray.width,
                          kScreenResolution * gray.upscale};
  return view;
}

// The first of the languages written in the script (ICU's likely script).
std::optional<std::string> languageIn(const std::vector<std::string>& languages, const char* script) {
  for (const std::string& l : languages)
    if (text::writingScript(l) == script) return l;
  return std::nullopt;
}

class TesseractRecognizer : public TextRecognizer {
 public:
  explicit TesseractRecognizer(ScreenReading reading) : reading_(std::move(reading)) {}

  RecognitionResult recognize(const Image& image, RecognitionLevel level, bool languageCorrection,
                              const std::vector<std::string>& languages) override {
    RecognitionResult result;
    if (image.width < 1 || image.height < 1 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
      result.error = "the image is malformed";
      return result;
    }
    try {
      textrec::Recognizer& engine = engineFor(level, languageCorrection, languages);
      const int upscale = level == RecognitionLevel::Fast ? reading_.fastUpscale : reading_.accurateUpscale;
      const Gray gray = prepare(image, upscale, reading_.darkAreasInverted);
      textrec::ImageView view{gray.px.data(), gray.width, gray.height, 1, gray.width, kScreenResolution * upscale};
      std::vector<textrec::TextRun> runs = engine.recognize(view);
      checkScripts(runs, gray, level, languageCorrection, languages);
      // Boxes come back normalised to the framed, enlarged image; bring them
      // back to the capture.
      const double fw = gray.width, fh = gray.height;
      for (const textrec::TextRun& run : runs) {
        const double left = std::clamp((run.x * fw - kBorder) / upscale, 0.0, 1.0 * image.width);
        const double right = std::clamp(((run.x + run.width) * fw - kBorder) / upscale, 0.0, 1.0 * image.width);
        const double bottom = std::clamp((run.y * fh - kBorder) / upscale, 0.0, 1.0 * image.height);
        const double top = std::clamp(((run.y + run.height) * fh - kBorder) / upscale, 0.0, 1.0 * image.height);
        TextRun out;
        out.text = run.text;
        out.confidence = run.confidence;
        out.box = Rect::make(left / image.width, bottom / image.height, (right - left) / image.width,
                             (top - bottom) / image.height);
        result.runs.push_back(std::move(out));
      }
      result.ok = true;
    } catch (const std::exception& e) {
      result.runs.clear();
      result.error = e.what();
    }
    return result;
  }

  std::optional<std::vector<std::string>> supportedLanguages(RecognitionLevel level) override {
    std::vector<std::string> languages = textrec::installedLanguages(textrec::tessdataDirectory());
    // The fast level reads Latin script only, as fast screen readers do: one
    // model to run instead of several, and without word lists to tell them
    // apart, Latin words are otherwise read as Cyrillic look-alikes.
    if (level == RecognitionLevel::Fast) {
      std::erase_if(languages, [](const std::string& l) { return text::writingScript(l) != "Latn"; });
    }
    return languages;
  }

 private:
  using Key = std::tuple<RecognitionLevel, bool, std::vector<std::string>>;

  // Where the languages mix Latin and Cyrillic, words (or lines) that may
  // have been read in the wrong script are read again by the language of the
  // other script alone, and the rules of scripts.h choose.
  void checkScripts(std::vector<textrec::TextRun>& runs, const Gray& gray, RecognitionLevel level,
                    bool languageCorrection, const std::vector<std::string>& languages) {
    if (reading_.scripts == ScriptCheck::none) return;
    const std::optional<std::string> latin = languageIn(languages, "Latn");
    const std::optional<std::string> cyrillic = languageIn(languages, "Cyrl");
    if (!latin || !cyrillic) return;
    auto readAlone = [&](const textrec::ImageView& piece, scripts::Script script) -> std::optional<scripts::Reading> {
      const std::string& language = script == scripts::Script::latin ? *latin : *cyrillic;
      scripts::Reading reading;
      size_t count = 0;
      bool dictionary = true;
      for (const textrec::TextRun& run : engineFor(level, languageCorrection, {language}).recognize(piece)) {
        for (const textrec::Word& word : run.words) {
          reading.text += (reading.text.empty() ? "" : " ") + word.text;
          reading.confidence += word.confidence;
          dictionary &= word.fromDictionary;
          ++count;
        }
      }
      if (count == 0) return std::nullopt;
      reading.confidence /= count;
      reading.fromDictionary = dictionary;
      return reading;
    };
    const int margin = kWordMargin * gray.upscale;
    std::vector<std::vector<scripts::Reading>> lines;
    for (const textrec::TextRun& run : runs) {
      std::vector<scripts::Reading> words;
      for (const textrec::Word& word : run.words) words.push_back({word.text, word.confidence, word.fromDictionary});
      lines.push_back(std::move(words));
    }
    if (reading_.scripts == ScriptCheck::lines) {
      for (size_t l = 0; l < runs.size(); ++l) {
        const std::optional<scripts::Script> script = scripts::lineToReread(lines[l]);
        if (!script) continue;
        const textrec::TextRun& run = runs[l];
        if (auto again = readAlone(under(gray, run.x, run.y, run.width, run.height, margin), *script))
          runs[l].text = again->text;
      }
      return;
    }
    const std::vector<std::vector<scripts::Reading>> before = lines;
    scripts::chooseWordScripts(lines, [&](size_t l, size_t w, scripts::Script script) {
      const textrec::Word& word = runs[l].words[w];
      return readAlone(under(gray, word.x, word.y, word.width, word.height, margin), script);
    });
    for (size_t l = 0; l < runs.size(); ++l) {
      bool changed = false;
      std::string text;
      for (size_t w = 0; w < lines[l].size(); ++w) {
        changed |= lines[l][w].text != before[l][w].text;
        text += (w ? " " : "") + lines[l][w].text;
      }
      if (changed) runs[l].text = text;
    }
  }

  textrec::Recognizer& engineFor(RecognitionLevel level, bool languageCorrection,
                                 const std::vector<std::string>& languages) {
    Key key{level, languageCorrection, languages};
    auto it = engines_.find(key);
    if (it == engines_.end()) {
      textrec::Options options;
      options.languages = languages;
      options.level = level == RecognitionLevel::Fast ? textrec::Level::fast : textrec::Level::accurate;
      options.layout = reading_.sparse ? textrec::Layout::sparse : textrec::Layout::page;
      options.words = true;
      // Without language correction the models' word lists are never loaded
      // (read only while loading), so each line is read as it looks.
      if (!languageCorrection) options.engineVariables = {{"load_system_dawg", "0"}, {"load_freq_dawg", "0"}};
      options.engineVariables.insert(options.engineVariables.end(), reading_.engineVariables.begin(),
                                     reading_.engineVariables.end());
      it = engines_.emplace(std::move(key), std::make_unique<textrec::Recognizer>(std::move(options))).first;
    }
    return *it->second;
  }

  // One per configuration asked for (in practice one per level, and at the
  // accurate level one per language for words read again), each kept
  // loaded: loading costs more than reading a small piece of screen.
  std::map<Key, std::unique_ptr<textrec::Recognizer>> engines_;
  ScreenReading reading_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading) {
  reading.fastUpscale = std::clamp(reading.fastUpscale, 1, 4);
  reading.accurateUpscale = std::clamp(reading.accurateUpscale, 1, 4);
  return std::make_unique<TesseractRecognizer>(std::move(reading));
}

}  // namespace vantor
