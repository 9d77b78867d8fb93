// Screen text recognition: how each enlargement and page segmentation reads
// a screenshot of labels, in time and in labels found.
//
//   OMP_THREAD_LIMIT=1 screen_ocr_bench shot.png labels.txt [rounds]
//
// labels.txt holds one expected label per line. A label counts as found when
// some text run contains it exactly.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tesseract/tesseract_recognizer.h"
#include "screen_text/png_file.h"

using vantor::Image;
using vantor::bench::cpuSeconds;
using vantor::bench::readPng;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s shot.png labels.txt [rounds]\n", argv[0]);
    return 2;
  }
  Image image;
  if (!readPng(argv[1], image)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::string> labels;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) labels.push_back(line);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;

  std::printf("%dx%d image, %zu labels, best of %d rounds (the engine loaded beforehand)\n", image.width,
              image.height, labels.size(), rounds);
  std::printf("%-8s %-7s %-9s %9s %9s %7s %6s\n", "upscale", "layout", "level", "wall ms", "cpu ms", "found", "runs");
  for (const bool sparse : {true, false}) {
    for (const int upscale : {1, 2, 3}) {
      for (const auto level : {vantor::RecognitionLevel::Fast, vantor::RecognitionLevel::Accurate}) {
        auto engine = vantor::makeTesseractRecognizer({upscale, upscale, sparse});
        const bool fast = level == vantor::RecognitionLevel::Fast;
        const std::vector<std::string> languages{"ru-RU", "en-US"};
        engine->recognize(Image{4, 4, std::vector<uint8_t>(64, 255)}, level, !fast, languages);  // load
        double bestWall = 1e9, bestCpu = 1e9;
        vantor::RecognitionResult result;
        for (int r = 0; r < rounds; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          const double c0 = cpuSeconds();
          result = engine->recognize(image, level, !fast, languages);
          bestCpu = std::min(bestCpu, cpuSeconds() - c0);
          bestWall = std::min(bestWall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        size_t found = 0;
        for (const std::string& label : labels) {
          for (const auto& run : result.runs) {
            if (run.text.find(label) != std::string::npos) {
              ++found;
              break;
            }
          }
        }
        std::printf("%-8d %-7s %-9s %9.0f %9.0f %6.1f%% %6zu\n", upscale, sparse ? "sparse" : "page",
                    fast ? "fast" : "accurate", bestWall * 1000, bestCpu * 1000, 100.0 * found / labels.size(),
                    result.runs.size());
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
