#include "tool/openmp_inline.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sources/decoders.h"
#include "textrec/recognizer.h"

namespace vantor::ocr {
namespace {

TEST(OpenMpInline, ParallelLoopRunsEveryIterationOnTheCallingThread) {
  std::vector<int> runs(100, 0);
  std::vector<int> threadNumbers(100, -1);
  const unsigned long before = inlineRegionsRun();
#pragma omp parallel for num_threads(4)
  for (int i = 0; i < 100; ++i) {
    ++runs[i];
    threadNumbers[i] = omp_get_thread_num() + 10 * omp_get_num_threads();
  }
  EXPECT_EQ(inlineRegionsRun(), before + 1);
  EXPECT_EQ(runs, std::vector<int>(100, 1));
  EXPECT_EQ(threadNumbers, std::vector<int>(100, 10));  // thread 0 of a team of 1
}

TEST(OpenMpInline, SectionsRunOnceEachAndNest) {
  std::vector<int> order;
#pragma omp parallel sections num_threads(3)
  {
#pragma omp section
    order.push_back(1);
#pragma omp section
    {
      order.push_back(2);
#pragma omp parallel sections num_threads(2)
      {
#pragma omp section
        order.push_back(21);
#pragma omp section
        order.push_back(22);
      }
    }
#pragma omp section
    order.push_back(3);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 21, 22, 3}));
}

// The path of the loaded Tesseract library, from this process's own maps.
std::string loadedTesseract() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find('/');
    if (at != std::string::npos && line.find("libtesseract.so") != std::string::npos) {
      return line.substr(at);
    }
  }
  return "";
}

TEST(OpenMpInline, TesseractsRegionsBindHereAndNeedNothingElse) {
  // A line of text read on this thread runs its regions through these
  // entry points.
  std::unique_ptr<ImageSource> png = openPng(VANTOR_OCR_SEEDS "/png/gray.png");
  ASSERT_TRUE(png);
  std::optional<Frame> frame = png->frame(0);
  ASSERT_TRUE(frame);
  textrec::Recognizer recognizer(textrec::Options{{"en-US"}});
  const unsigned long before = inlineRegionsRun();
  const auto runs = recognizer.recognize(
      {frame->bitmap.gray.data(), frame->bitmap.width, frame->bitmap.height, 1, frame->bitmap.width});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text, "Ab 1");
  EXPECT_GT(inlineRegionsRun(), before);

  // Any other libgomp entry point would need a real team.
  const std::string library = loadedTesseract();
  ASSERT_FALSE(library.empty());
  std::FILE* nm = ::popen(("nm -D --undefined-only " + library).c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> imported;
  std::array<char, 512> line{};
  while (std::fgets(line.data(), line.size(), nm)) {
    std::string name = line.data();
    const auto at = name.find("GOMP_");
    if (at != std::string::npos) imported.insert(name.substr(at, name.find('@') - at));
  }
  EXPECT_EQ(::pclose(nm), 0);
  EXPECT_EQ(imported, (std::set<std::string>{"GOMP_parallel", "GOMP_parallel_sections",
                                              "GOMP_sections_next",
                                              "GOMP_sections_end_nowait"}));
}

}  // namespace
}  // namespace vantor::ocr
