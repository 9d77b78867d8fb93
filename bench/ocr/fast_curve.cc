// Reads every page of a PDF at several resolutions and engine settings, the
// settings interleaved page by page, and prints one JSON line per page and
// setting with the text and the thread's CPU time for drawing and reading.
//
// usage: ocr_fast_curve <pdf> <setting>...   setting: H:V[:name=value...]
//   H, V: horizontal and vertical pixels per inch; 300:300 is the accurate level.
// Run with OMP_THREAD_LIMIT=1, as vantor-ocr runs its engine.
#include <time.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/reading_order.h"
#include "sources/pdf_source.h"
#include "textrec/recognizer.h"
#include "tool/recognition_pool.h"

namespace {

struct Setting {
  std::string name;
  vantor::ocr::DrawResolution draw;
  std::unique_ptr<vantor::textrec::Recognizer> recognizer;
};

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Setting parse(const std::string& text) {
  Setting s;
  s.name = text;
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.size() < 2) throw std::runtime_error("setting needs H:V: " + text);
  s.draw = {std::stoi(parts[0]), std::stoi(parts[1])};
  vantor::textrec::Options options;
  options.languages = {"en-US"};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq == std::string::npos) throw std::runtime_error("variable needs name=value: " + parts[i]);
    options.engineVariables.emplace_back(parts[i].substr(0, eq), parts[i].substr(eq + 1));
  }
  s.recognizer = std::make_unique<vantor::textrec::Recognizer>(options);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <pdf> <H:V[:name=value...]>...\n", argv[0]);
    return 2;
  }
  vantor::ocr::silencePoppler();
  vantor::textrec::silenceEngineMessages();
  vantor::ocr::PdfSource::Status status;
  auto pdf = vantor::ocr::PdfSource::open(argv[1], status);
  if (!pdf) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  std::vector<Setting> settings;
  for (int i = 2; i < argc; ++i) settings.push_back(parse(argv[i]));
  const int pages = pdf->pageCount(100000);
  for (int page = 0; page < pages; ++page) {
    for (Setting& s : settings) {
      const double start = threadCpu();
      std::optional<vantor::ocr::Bitmap> bitmap = pdf->render(page, s.draw);
      std::string text;
      if (bitmap) text = vantor::ocr::recognizePage(*s.recognizer, page + 1, *bitmap, 1).text;
      const double cpu = threadCpu() - start;
      std::cout << nlohmann::json{{"setting", s.name}, {"page", page + 1}, {"cpu", cpu},
                                  {"text", text}}.dump()
                << std::endl;
    }
  }
  return 0;
}
