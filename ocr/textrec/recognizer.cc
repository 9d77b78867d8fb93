#include "textrec/recognizer.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "textrec/languages.h"

namespace vantor::textrec {
namespace {

// The fast level reads documents narrower than tall. Every text line is
// scaled to the network's fixed height, so the recogniser's time follows the
// width of the lines, while layout analysis follows the pixel count; small
// print and 10-point Computer Modern still need the vertical resolution.
// Measured on code listings, tables, 8-point text, prose and typeset
// manuals: see the README.
constexpr int kFastVertical = 135;
constexpr int kFastHorizontal = 115;
// Images of known resolution above this are scaled down at the fast level;
// images without one, such as screens, are read as they are.
constexpr int kFastMinSourceResolution = 200;

// Tesseract rejects images this small rather than reading nothing.
constexpr int kMinSide = 3;
// Tesseract keeps coordinates in 16 bits; longer sides are scaled to fit.
constexpr int kMaxSide = 32000;

struct PixOwner {
  PIX* pix = nullptr;
  explicit PixOwner(PIX* p = nullptr) : pix(p) {}
  ~PixOwner() { reset(nullptr); }
  PixOwner(const PixOwner&) = delete;
  PixOwner& operator=(const PixOwner&) = delete;
  // Takes `next` when it exists; a failed Leptonica step leaves the image as it was.
  bool replace(PIX* next) {
    if (!next) return false;
    reset(next);
    return true;
  }
  void reset(PIX* next) {
    if (pix) pixDestroy(&pix);
    pix = next;
  }
};

// The one 8-bit grey image the engine reads, filled from the caller's
// pixels: Rec. 601 luma in fixed point, alpha composed over white.
PIX* toGrayPix(const ImageView& image) {
  PIX* pix = pixCreate(image.width, image.height, 8);
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels + static_cast<std::ptrdiff_t>(y) * image.bytesPerLine;
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * image.bytesPerPixel;
      unsigned luma = p[0];
      if (image.bytesPerPixel > 1) luma = (299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u;
      if (image.bytesPerPixel == 4) luma = (luma * p[3] + 255u * (255u - p[3]) + 127u) / 255u;
      SET_DATA_BYTE(line, x, luma);
    }
  }
  return pix;
}

// Turns the stored picture upright as its EXIF/TIFF orientation tag says.
void turnUpright(PixOwner& image, std::uint32_t orientation) {
  switch (orientation) {
    case 2: image.replace(pixFlipLR(nullptr, image.pix)); break;
    case 3: image.replace(pixRotateOrth(image.pix, 2)); break;
    case 4: image.replace(pixFlipTB(nullptr, image.pix)); break;
    case 5:
      if (image.replace(pixRotateOrth(image.pix, 1))) image.replace(pixFlipLR(nullptr, image.pix));
      break;
    case 6: image.replace(pixRotateOrth(image.pix, 1)); break;
    case 7:
      if (image.replace(pixRotateOrth(image.pix, 1))) image.replace(pixFlipTB(nullptr, image.pix));
      break;
    case 8: image.replace(pixRotateOrth(image.pix, 3)); break;
    default: break;
  }
}

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
}

// A box in the engine's pixels (origin top-left), normalised as TextRun says.
template <class T>
void place(T& out, int left, int top, int right, int bottom, int width, int height) {
  out.x = static_cast<double>(left) / width;
  out.width = static_cast<double>(right - left) / width;
  out.y = static_cast<double>(height - bottom) / height;
  out.height = static_cast<double>(bottom - top) / height;
}

// The words of the line the iterator is at.
std::vector<Word> lineWords(const tesseract::LTRResultIterator& line, int width, int height) {
  std::vector<Word> words;
  tesseract::LTRResultIterator it(line);
  do {
    std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_WORD));
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!text || !it.BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
    Word word;
    word.text = text.get();
    word.confidence = std::clamp(it.Confidence(tesseract::RIL_WORD) / 100.0f, 0.0f, 1.0f);
    word.fromDictionary = it.WordIsFromDictionary();
    place(word, left, top, right, bottom, width, height);
    words.push_back(std::move(word));
  } while (it.Next(tesseract::RIL_WORD) && !it.IsAtBeginningOf(tesseract::RIL_TEXTLINE));
  return words;
}

}  // namespace

void silenceEngineMessages() {
  static const bool once = [] {
    setMsgSeverity(L_SEVERITY_NONE);
    return true;
  }();
  (void)once;
}

struct Recognizer::Engine {
  tesseract::TessBaseAPI api;
};

Recognizer::Recognizer(Options options) : options_(std::move(options)) {}

Recognizer::~Recognizer() {
  if (engine_) engine_->api.End();
}

void Recognizer::load() {
  silenceEngineMessages();
  const std::string dir = tessdataDirectory();
  std::vector<std::string> models;
  for (const std::string& code : options_.languages) {
    std::string model = tesseractLanguage(code);
    // Tesseract loads the first model and then skips extra ones it cannot
    // find; a language asked for and not read is an error here instead.
    if (!std::filesystem::is_regular_file(dir + "/" + model + ".traineddata")) {
      throw RecognitionError("Failed loading language '" + code + "'");
    }
    if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  }
  if (models.empty()) models.push_back("eng");
  std::string joined;
  for (const std::string& m : models) joined += (joined.empty() ? "" : "+") + m;

  // Tesseract keeps some variables (debug_file among them) in globals:
  // engines of parallel workers load one at a time.
  static std::mutex loading;
  const std::lock_guard<std::mutex> hold(loading);
  auto engine = std::make_unique<Engine>();
  // debug_file is global: set before Init so that loading is silent too.
  engine->api.SetVariable("debug_file", "/dev/null");
  std::vector<std::string> names{"debug_file"}, values{"/dev/null"};
  // Without the character matrix the network's own best path is read; at
  // the fast level's resolution that keeps small print (code, tables) from
  // losing words.
  if (options_.level == Level::fast) {
    names.push_back("lstm_use_matrix");
    values.push_back("0");
  }
  // Some variables (lstm_use_matrix) only take effect when given to Init.
  for (const auto& [name, value] : options_.engineVariables) {
    names.push_back(name);
    values.push_back(value);
  }
  if (engine->api.Init(dir.c_str(), joined.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names,
                       &values, false) != 0) {
    throw RecognitionError("Failed loading language '" + joined + "'");
  }
  engine->api.SetPageSegMode(options_.layout == Layout::sparse ? tesseract::PSM_SPARSE_TEXT
                                                               : tesseract::PSM_AUTO);
  // Given again after Init, so that a caller's variable wins over the
  // segmentation mode just set (tessedit_pageseg_mode); Init-only ones are
  // refused here and keep what Init read.
  for (const auto& [name, value] : options_.engineVariables) {
    engine->api.SetVariable(name.c_str(), value.c_str());
  }
  engine_ = std::move(engine);
}

int Recognizer::documentResolution() const { return documentResolutions().vertical; }

Resolution Recognizer::documentResolutions() const {
  if (options_.level == Level::fast) return {kFastHorizontal, kFastVertical};
  return {};
}

std::vector<TextRun> Recognizer::recognize(const ImageView& image, std::uint32_t orientation) {
  if (!engine_) load();
  std::vector<TextRun> runs;
  if (image.width < kMinSide || image.height < kMinSide || !image.pixels) return runs;
  if (image.bytesPerPixel != 1 && image.bytesPerPixel != 3 && image.bytesPerPixel != 4) {
    throw RecognitionError("unsupported pixel format");
  }
  if (orientation < 1 || orientation > 8) orientation = 1;

  PixOwner pix(toGrayPix(image));
  if (!pix.pix) throw RecognitionError("out of memory for the image");
  turnUpright(pix, orientation);
  // Resolutions belong to the stored axes; a quarter turn swaps them.
  const bool swapped = orientation >= 5;
  const int storedH = image.horizontalResolution > 0 ? image.horizontalResolution : image.resolution;
  int resX = swapped ? image.resolution : storedH;
  int resY = swapped ? storedH : image.resolution;
  double fx = 1, fy = 1;
  if (options_.level == Level::fast && resX >= kFastMinSourceResolution &&
      resY >= kFastMinSourceResolution) {
    fx = static_cast<double>(kFastHorizontal) / resX;
    fy = static_cast<double>(kFastVertical) / resY;
  }
  const int longest = std::max(pixGetWidth(pix.pix), pixGetHeight(pix.pix));
  const double fit = static_cast<double>(kMaxSide) / longest;
  if (longest * std::max(fx, fy) > kMaxSide) {
    fx = std::min(fx, fit);
    fy = std::min(fy, fit);
  }
  if (fx != 1 || fy != 1) {
    // Area averaging: thin strokes fade rather than vanish.
    if (!pix.replace(pixScaleAreaMap(pix.pix, static_cast<l_float32>(fx),
                                     static_cast<l_float32>(fy)))) {
      throw RecognitionError("out of memory for the image");
    }
    resY = static_cast<int>(std::lround(resY * fy));
  }
  const int width = pixGetWidth(pix.pix);
  const int height = pixGetHeight(pix.pix);
  if (width < kMinSide || height < kMinSide) return runs;

  tesseract::TessBaseAPI& api = engine_->api;
  api.SetImage(pix.pix);
  // The vertical resolution: the engine sizes text by its height.
  if (resY > 0) api.SetSourceResolution(resY);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    throw RecognitionError("the engine could not read the image");
  }
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!text) continue;  // picture, rule or other non-text block
      TextRun run;
      run.text = trimLineEnd(text.get());
      if (blank(run.text)) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      run.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      place(run, left, top, right, bottom, width, height);
      if (options_.words) run.words = lineWords(*it, width, height);
      runs.push_back(std::move(run));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.Clear();
  return runs;
}

}  // namespace vantor::textrec
