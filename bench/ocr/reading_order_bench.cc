// Cost of putting a page's text runs into reading order: one stable sort and
// one pass, so it should grow as n log n with the number of runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "core/reading_order.h"

namespace {

std::vector<vantor::ocr::TextFragment> page(int runs) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> jitter(-0.002, 0.002);
  std::vector<vantor::ocr::TextFragment> out;
  const int perLine = 4;
  const int lines = std::max(1, runs / perLine);
  for (int i = 0; i < runs; ++i) {
    const int line = i % lines, col = i / lines;
    out.push_back({0.05 + 0.22 * col, 1.0 - (line + 1.0) / (lines + 1) + jitter(rng), 0.2,
                   0.5 / (lines + 1), "word", 0.9f});
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_OrderedText(benchmark::State& state) {
  const auto fragments = page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vantor::ocr::orderedText(fragments));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OrderedText)->RangeMultiplier(4)->Range(16, 16384)->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
