#include "textrec/recognizer.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <filesystem>

#include "textrec/languages.h"

namespace vantor::textrec {
namespace {

// The fast level reads images of known high resolution at this many pixels
// per inch. Layout analysis and line normalisation cost grows with the pixel
// count, while the models read 11-point text at 80 ppi (about 6 pixels of
// x-height) nearly as well as at 300 and lose about 1 word in 70 of 9-point
// text; smaller print goes quickly. Images without a resolution, such as
// screens, are read as they are.
constexpr int kFastResolution = 80;
constexpr int kFastMinSourceResolution = 200;

// Tesseract rejects images this small rather than reading nothing.
constexpr int kMinSide = 3;
// Tesseract keeps coordinates in 16 bits; longer sides are scaled to fit.
constexpr int kMaxSide = 32000;

struct Gray {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;  // rows of `width` bytes
  std::uint8_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * width + x]; }
};

Gray toGray(const ImageView& image) {
  Gray g{image.width, image.height, {}};
  g.px.resize(static_cast<std::size_t>(g.width) * g.height);
  for (int y = 0; y < g.height; ++y) {
    const std::uint8_t* row = image.pixels + static_cast<std::ptrdiff_t>(y) * image.bytesPerLine;
    std::uint8_t* out = &g.px[static_cast<std::size_t>(y) * g.width];
    for (int x = 0; x < g.width; ++x) {
      const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * image.bytesPerPixel;
      if (image.bytesPerPixel == 1) {
        out[x] = p[0];
        continue;
      }
      // Rec. 601 luma in fixed point, then alpha over white.
      unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u;
      if (image.bytesPerPixel == 4) luma = (luma * p[3] + 255u * (255u - p[3]) + 127u) / 255u;
      out[x] = static_cast<std::uint8_t>(luma);
    }
  }
  return g;
}

// Maps each pixel of the upright image back to the stored one. Orientation
// n means the stored picture must be transformed as the EXIF tag says.
Gray upright(const Gray& in, std::uint32_t orientation) {
  const bool swap = orientation >= 5 && orientation <= 8;
  Gray out{swap ? in.height : in.width, swap ? in.width : in.height, {}};
  out.px.resize(in.px.size());
  const int W = in.width, H = in.height;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = W - 1 - x; break;                    // mirrored
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;    // upside down
        case 4: sy = H - 1 - y; break;                    // mirrored upside down
        case 5: sx = y; sy = x; break;                    // transposed
        case 6: sx = y; sy = H - 1 - x; break;            // needs 90 clockwise
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;    // transversed
        case 8: sx = W - 1 - y; sy = x; break;            // needs 90 counter-clockwise
        default: break;
      }
      out.px[static_cast<std::size_t>(y) * out.width + x] = in.at(sx, sy);
    }
  }
  return out;
}

// Area-averaging downscale: each output pixel is the mean of the input area
// it covers, so thin strokes fade rather than vanish.
Gray scaleDown(const Gray& in, double factor) {
  PIX* pix = pixCreate(in.width, in.height, 8);
  if (!pix) return in;
  l_uint32* data = pixGetData(pix);
  const int wpl = pixGetWpl(pix);
  for (int y = 0; y < in.height; ++y) {
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < in.width; ++x) SET_DATA_BYTE(line, x, in.at(x, y));
  }
  PIX* scaled = pixScaleAreaMap(pix, static_cast<l_float32>(factor), static_cast<l_float32>(factor));
  pixDestroy(&pix);
  if (!scaled) return in;
  Gray out{pixGetWidth(scaled), pixGetHeight(scaled), {}};
  out.px.resize(static_cast<std::size_t>(out.width) * out.height);
  data = pixGetData(scaled);
  const int swpl = pixGetWpl(scaled);
  for (int y = 0; y < out.height; ++y) {
    const l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * swpl;
    for (int x = 0; x < out.width; ++x) {
      out.px[static_cast<std::size_t>(y) * out.width + x] =
          static_cast<std::uint8_t>(GET_DATA_BYTE(line, x));
    }
  }
  pixDestroy(&scaled);
  return out;
}

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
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

  auto engine = std::make_unique<Engine>();
  // debug_file is global: set before Init so that loading is silent too.
  engine->api.SetVariable("debug_file", "/dev/null");
  std::vector<std::string> names{"debug_file"}, values{"/dev/null"};
  if (engine->api.Init(dir.c_str(), joined.c_str(), tesseract::OEM_LSTM_ONLY, nullptr, 0, &names,
                       &values, false) != 0) {
    throw RecognitionError("Failed loading language '" + joined + "'");
  }
  engine->api.SetPageSegMode(options_.layout == Layout::sparse ? tesseract::PSM_SPARSE_TEXT
                                                               : tesseract::PSM_AUTO);
  if (options_.level == Level::fast) engine->api.SetVariable("tessedit_do_invert", "0");
  engine_ = std::move(engine);
}

int Recognizer::documentResolution() const {
  return options_.level == Level::fast ? kFastResolution : 0;
}

std::vector<TextRun> Recognizer::recognize(const ImageView& image, std::uint32_t orientation) {
  if (!engine_) load();
  std::vector<TextRun> runs;
  if (image.width < kMinSide || image.height < kMinSide || !image.pixels) return runs;
  if (image.bytesPerPixel != 1 && image.bytesPerPixel != 3 && image.bytesPerPixel != 4) {
    throw RecognitionError("unsupported pixel format");
  }
  if (orientation < 1 || orientation > 8) orientation = 1;

  int resolution = image.resolution;
  double factor = 1;
  if (options_.level == Level::fast && resolution >= kFastMinSourceResolution) {
    factor = static_cast<double>(kFastResolution) / resolution;
    resolution = kFastResolution;
  }
  const int longest = std::max(image.width, image.height);
  if (longest * factor > kMaxSide) {
    factor = static_cast<double>(kMaxSide) / longest;
    if (resolution > 0) resolution = std::max(1, static_cast<int>(image.resolution * factor));
  }
  const bool direct = image.bytesPerPixel == 1 && orientation == 1 && factor == 1;
  Gray gray;
  if (!direct) {
    gray = toGray(image);
    if (orientation != 1) gray = upright(gray, orientation);
    if (factor != 1) gray = scaleDown(gray, factor);
  }
  const std::uint8_t* pixels = direct ? image.pixels : gray.px.data();
  const int width = direct ? image.width : gray.width;
  const int height = direct ? image.height : gray.height;
  const int stride = direct ? image.bytesPerLine : gray.width;
  if (width < kMinSide || height < kMinSide) return runs;

  tesseract::TessBaseAPI& api = engine_->api;
  api.SetImage(pixels, width, height, 1, stride);
  if (resolution > 0) api.SetSourceResolution(resolution);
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
      run.x = static_cast<double>(left) / width;
      run.width = static_cast<double>(right - left) / width;
      run.y = static_cast<double>(height - bottom) / height;
      run.height = static_cast<double>(bottom - top) / height;
      runs.push_back(std::move(run));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.Clear();
  return runs;
}

}  // namespace vantor::textrec
