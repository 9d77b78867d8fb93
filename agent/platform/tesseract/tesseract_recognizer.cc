#include "platform/tesseract/tesseract_recognizer.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "text/text.h"
#include "textrec/languages.h"
#include "textrec/recognizer.h"

namespace vantor {
namespace {

// A white border keeps runs at the very edge of a crop from being cut.
constexpr int kBorder = 10;
// Screens are drawn for about 96 pixels per inch.
constexpr int kScreenResolution = 96;

struct Gray {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
};

// Luma of the capture, enlarged by bilinear interpolation and framed in white.
Gray prepare(const Image& image, int upscale) {
  const int w = image.width, h = image.height;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
  const bool bgr = image.order == PixelOrder::BGRX;
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t* p = &image.rgba[i * 4];
    const unsigned r = bgr ? p[2] : p[0], b = bgr ? p[0] : p[2];
    luma[i] = static_cast<uint8_t>((299u * r + 587u * p[1] + 114u * b + 500u) / 1000u);
  }
  Gray out;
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

class TesseractRecognizer : public TextRecognizer {
 public:
  explicit TesseractRecognizer(ScreenReading reading) : reading_(reading) {}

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
      const Gray gray = prepare(image, upscale);
      textrec::ImageView view{gray.px.data(), gray.width, gray.height, 1, gray.width, kScreenResolution * upscale};
      // Boxes come back normalised to the framed, enlarged image; bring them
      // back to the capture.
      const double fw = gray.width, fh = gray.height;
      for (const textrec::TextRun& run : engine.recognize(view)) {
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

  textrec::Recognizer& engineFor(RecognitionLevel level, bool languageCorrection,
                                 const std::vector<std::string>& languages) {
    Key key{level, languageCorrection, languages};
    auto it = engines_.find(key);
    if (it == engines_.end()) {
      textrec::Options options;
      options.languages = languages;
      options.level = level == RecognitionLevel::Fast ? textrec::Level::fast : textrec::Level::accurate;
      options.layout = reading_.sparse ? textrec::Layout::sparse : textrec::Layout::page;
      // Without language correction the models' word lists are never loaded
      // (read only while loading), so each line is read as it looks.
      if (!languageCorrection) options.engineVariables = {{"load_system_dawg", "0"}, {"load_freq_dawg", "0"}};
      it = engines_.emplace(std::move(key), std::make_unique<textrec::Recognizer>(std::move(options))).first;
    }
    return *it->second;
  }

  // One per configuration asked for (in practice one per level), each kept
  // loaded: loading costs more than reading a small piece of screen.
  std::map<Key, std::unique_ptr<textrec::Recognizer>> engines_;
  ScreenReading reading_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTesseractRecognizer(ScreenReading reading) {
  reading.fastUpscale = std::clamp(reading.fastUpscale, 1, 4);
  reading.accurateUpscale = std::clamp(reading.accurateUpscale, 1, 4);
  return std::make_unique<TesseractRecognizer>(reading);
}

}  // namespace vantor
