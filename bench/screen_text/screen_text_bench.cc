// Screen text in two scripts: words read right, Latin and Cyrillic apart, on
// the screens bench/screen_text/corpus.py captured, for each way of reading
// them the recogniser offers and a few it does not (Tesseract's local
// binarisations, a second pass over the inverted image).
//
//   OMP_THREAD_LIMIT=1 screen_text_bench CORPUS_DIR [--rounds N] [--verbose] [--only TEXT]
//
// --only runs the options whose name contains TEXT.
//
// A word counts as right when a recognised word equals it exactly (each
// recognised word used once). CPU time is the best of the rounds per screen,
// summed, engines loaded beforehand.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tesseract/scripts.h"
#include "platform/tesseract/tesseract_recognizer.h"
#include "screen_text/png_file.h"

namespace {

using vantor::Image;
using vantor::RecognitionLevel;
using vantor::scripts::Script;
using vantor::bench::cpuSeconds;
using vantor::bench::readPng;

Image crop(const Image& image, int x, int y, int w, int h) {
  Image out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int row = 0; row < h; ++row)
    std::memcpy(&out.rgba[static_cast<size_t>(row) * w * 4],
                &image.rgba[(static_cast<size_t>(y + row) * image.width + x) * 4], static_cast<size_t>(w) * 4);
  return out;
}

Image inverted(Image image) {
  for (size_t i = 0; i < image.rgba.size(); ++i)
    if (i % 4 != 3) image.rgba[i] = static_cast<uint8_t>(255 - image.rgba[i]);
  return image;
}

struct Screen {
  std::string name;
  Image image;
  std::vector<std::string> labels;
  // Small light print on a dark strip: its rectangle (pixels) and labels.
  int panel[4] = {0, 0, 0, 0};
  std::vector<std::string> panelLabels;
};

struct Option {
  std::string name;
  vantor::ScreenReading reading;
  RecognitionLevel level = RecognitionLevel::Accurate;
  std::vector<std::string> languages{"ru-RU", "en-US"};
  bool invertedPass = false;  // also read the inverted image; keep its runs that overlap none
};

struct Tally {
  int right[2] = {0, 0}, all[2] = {0, 0};  // Latin, Cyrillic
  std::string missed;
  void add(const Tally& t) {
    for (int k = 0; k < 2; ++k) right[k] += t.right[k], all[k] += t.all[k];
  }
};

Tally score(const std::vector<std::string>& labels, const std::vector<std::string>& texts) {
  std::map<std::string, int> got;
  for (const std::string& text : texts) {
    std::istringstream in(text);
    for (std::string word; in >> word;) ++got[word];
  }
  Tally t;
  for (const std::string& label : labels) {
    std::istringstream in(label);
    for (std::string word; in >> word;) {
      const Script s = vantor::scripts::scriptOf(word);
      if (s != Script::latin && s != Script::cyrillic) continue;
      const int k = s == Script::latin ? 0 : 1;
      ++t.all[k];
      if (got[word] > 0) {
        --got[word];
        ++t.right[k];
      } else {
        t.missed += " " + word;
      }
    }
  }
  return t;
}

bool overlaps(const vantor::Rect& a, const vantor::Rect& b) {
  return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
         a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
}

std::vector<vantor::TextRun> read(vantor::TextRecognizer& engine, const Option& o, const Image& image) {
  const bool correction = o.level == RecognitionLevel::Accurate;
  vantor::RecognitionResult r = engine.recognize(image, o.level, correction, o.languages);
  if (!r.ok) throw std::runtime_error(r.error);
  if (o.invertedPass) {
    vantor::RecognitionResult again = engine.recognize(inverted(image), o.level, correction, o.languages);
    std::vector<vantor::TextRun> extra;
    for (const vantor::TextRun& run : again.runs) {
      bool clear = true;
      for (const vantor::TextRun& kept : r.runs) clear &= !overlaps(kept.box, run.box);
      if (clear) extra.push_back(run);
    }
    r.runs.insert(r.runs.end(), extra.begin(), extra.end());
  }
  return r.runs;
}

std::vector<std::string> texts(const std::vector<vantor::TextRun>& runs) {
  std::vector<std::string> out;
  for (const vantor::TextRun& run : runs) out.push_back(run.text);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR [--rounds N] [--verbose] [--only TEXT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int rounds = 2;
  bool verbose = false;
  std::string only;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
    if (!std::strcmp(argv[i], "--verbose")) verbose = true;
  }
  std::vector<Screen> screens;
  std::ifstream list(dir + "/screens.txt");
  for (std::string name; std::getline(list, name);) {
    if (name.empty()) continue;
    Screen s;
    s.name = name;
    std::ifstream in(dir + "/" + name + ".json");
    if (!in || !readPng((dir + "/" + name + ".png").c_str(), s.image)) {
      std::fprintf(stderr, "cannot read %s/%s.png and .json\n", dir.c_str(), name.c_str());
      return 1;
    }
    const nlohmann::json truth = nlohmann::json::parse(in);
    s.labels = truth["labels"].get<std::vector<std::string>>();
    if (truth.contains("panel")) {
      for (int k = 0; k < 4; ++k) s.panel[k] = truth["panel"]["rect"][k].get<int>();
      s.panelLabels = truth["panel"]["labels"].get<std::vector<std::string>>();
    }
    screens.push_back(std::move(s));
  }
  if (screens.empty()) {
    std::fprintf(stderr, "no screens listed in %s/screens.txt\n", dir.c_str());
    return 1;
  }

  using vantor::ScriptCheck;
  auto with = [](ScriptCheck scripts, bool dark, std::vector<std::pair<std::string, std::string>> variables = {}) {
    vantor::ScreenReading r;
    r.scripts = scripts;
    r.darkAreasInverted = dark;
    r.engineVariables = std::move(variables);
    return r;
  };
  std::vector<Option> options = {
      {"before: engine's choice, no inversion", with(ScriptCheck::none, false)},
      {"scripts: engine's choice (ru-RU, en-US)", with(ScriptCheck::none, true)},
      {"scripts: engine's choice (en-US, ru-RU)", with(ScriptCheck::none, true), RecognitionLevel::Accurate,
       {"en-US", "ru-RU"}},
      {"scripts: a line of one script read again", with(ScriptCheck::lines, true)},
      {"scripts: look-alike words read again", with(ScriptCheck::words, true)},
      {"dark: none", with(ScriptCheck::words, false)},
      {"dark: Tesseract tiled Otsu", with(ScriptCheck::words, false, {{"thresholding_method", "1"}})},
      {"dark: Tesseract Sauvola", with(ScriptCheck::words, false, {{"thresholding_method", "2"}})},
      {"dark: second pass inverted", with(ScriptCheck::words, false), RecognitionLevel::Accurate,
       {"ru-RU", "en-US"}, true},
      {"dark: dark areas inverted", with(ScriptCheck::words, true)},
      {"fast: none", with(ScriptCheck::words, false), RecognitionLevel::Fast, {"en-US"}},
      {"fast: dark areas inverted", with(ScriptCheck::words, true), RecognitionLevel::Fast, {"en-US"}},
  };

  std::printf("%zu screens from %s; words right; the dark strips' words in a reading of the whole screen and of\n"
              "the strip alone; CPU ms summed over screens, best of %d rounds\n",
              screens.size(), dir.c_str(), rounds);
  std::printf("%-42s %9s %9s %13s %8s\n", "option", "Latin", "Cyrillic", "strips", "CPU ms");
  for (const Option& o : options) {
    if (o.name.find(only) == std::string::npos) continue;
    auto engine = vantor::makeTesseractRecognizer(o.reading);
    Tally total, whole, cut;
    std::string details;
    double cpu = 0;
    for (const Screen& s : screens) {
      read(*engine, o, s.image);  // engines loaded, and every word read again once
      double best = 1e9;
      std::vector<vantor::TextRun> runs;
      for (int r = 0; r < rounds; ++r) {
        const double c0 = cpuSeconds();
        runs = read(*engine, o, s.image);
        best = std::min(best, cpuSeconds() - c0);
      }
      cpu += best;
      const Tally t = score(s.labels, texts(runs));
      total.add(t);
      char cell[160];
      std::snprintf(cell, sizeof cell, "    %-9s Latin %2d/%-2d Cyrillic %2d/%-2d %5.0f ms", s.name.c_str(), t.right[0],
                    t.all[0], t.right[1], t.all[1], best * 1000);
      details += cell + (t.missed.empty() ? "" : ", missed:" + t.missed) + "\n";
      if (s.panelLabels.empty()) continue;
      const vantor::Rect strip = vantor::Rect::make(
          1.0 * s.panel[0] / s.image.width, 1.0 - 1.0 * (s.panel[1] + s.panel[3]) / s.image.height,
          1.0 * s.panel[2] / s.image.width, 1.0 * s.panel[3] / s.image.height);
      std::vector<vantor::TextRun> inStrip;
      for (const vantor::TextRun& run : runs)
        if (overlaps(run.box, strip)) inStrip.push_back(run);
      whole.add(score(s.panelLabels, texts(inStrip)));
      cut.add(score(s.panelLabels,
                    texts(read(*engine, o, crop(s.image, s.panel[0], s.panel[1], s.panel[2], s.panel[3])))));
    }
    char strips[64];
    std::snprintf(strips, sizeof strips, "%d/%d of %d", whole.right[0] + whole.right[1], cut.right[0] + cut.right[1],
                  cut.all[0] + cut.all[1]);
    std::printf("%-42s %4d/%-4d %4d/%-4d %13s %8.0f\n", o.name.c_str(), total.right[0], total.all[0], total.right[1],
                total.all[1], strips, cpu * 1000);
    if (verbose) std::printf("%s", details.c_str());
    std::fflush(stdout);
  }
  return 0;
}
