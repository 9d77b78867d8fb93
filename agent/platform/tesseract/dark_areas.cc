#include "platform/tesseract/dark_areas.h"

#include <algorithm>
#include <cstdint>

namespace vantor {
namespace {

// Dark areas: at least this wide and high, in pixels of the capture, and
// this solid (the share of their box they fill); the print they hold no
// larger than this either way.
constexpr uint8_t kDark = 128;
constexpr int kAreaWidth = 32;
constexpr int kAreaHeight = 16;
constexpr double kAreaSolid = 0.6;
constexpr int kPrintSize = 48;

}  // namespace

// Tesseract binarises with one threshold and one polarity for the whole
// image, the majority of pixels taken for background: on a light window a
// dark panel becomes one dark blot and its light print is lost, while a
// piece cut from the panel alone reads well. So dark areas are inverted
// first, with the print they hold, and all print reaches the engine dark on
// light. The image is cut into 4-connected parts of dark (luma below 128)
// and light pixels, found as runs of a row joined to the runs they touch in
// the row above. A dark part is an area when it is large and solid (dark
// text is neither); a part no larger than print belongs to the part around
// it, found left of (or above) its first pixel in raster order, which comes
// earlier. Areas and what they hold are inverted, stretched so that the
// area's own shade becomes white: a light grey strip on a white window would
// again be taken for one blot. Larger light parts inside an area (a light
// field on a dark bar) and everything in them are left alone.
void invertDarkAreas(std::vector<uint8_t>& luma, int w, int h) {
  if (w < 1 || h < 1 || luma.size() != static_cast<size_t>(w) * h) return;
  struct Run {
    int x0, x1, y;  // x1 inclusive
    bool dark;
    uint32_t sum;  // of luma
  };
  std::vector<Run> runs;
  std::vector<size_t> rowStart(h + 1);
  for (int y = 0; y < h; ++y) {
    rowStart[y] = runs.size();
    const uint8_t* row = &luma[static_cast<size_t>(y) * w];
    for (int x = 0; x < w;) {
      const bool dark = row[x] < kDark;
      Run run{x, x, y, dark, 0};
      for (; x < w && (row[x] < kDark) == dark; ++x) run.sum += row[x];
      run.x1 = x - 1;
      runs.push_back(run);
    }
  }
  rowStart[h] = runs.size();
  // Union-find over runs; a part's root is its first run in raster order.
  std::vector<size_t> parent(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) parent[i] = i;
  auto find = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (int y = 1; y < h; ++y) {
    size_t a = rowStart[y - 1], b = rowStart[y];
    while (a < rowStart[y] && b < rowStart[y + 1]) {
      if (runs[a].dark == runs[b].dark) {
        const size_t ra = find(a), rb = find(b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
      }
      // Move past whichever ends first (both when they end together), so
      // the two always overlap.
      const int end = std::min(runs[a].x1, runs[b].x1);
      if (runs[a].x1 == end) ++a;
      if (runs[b].x1 == end) ++b;
    }
  }
  struct Part {
    int left = 0, top = 0, right = 0, bottom = 0;
    size_t count = 0;
    uint64_t sum = 0;
    size_t area = SIZE_MAX;  // root of the dark area it belongs to
  };
  std::vector<Part> parts(runs.size());  // indexed by root
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    Part& part = parts[find(i)];
    if (part.count == 0) part.left = run.x0, part.right = run.x1, part.top = run.y;
    part.left = std::min(part.left, run.x0);
    part.right = std::max(part.right, run.x1);
    part.bottom = run.y;
    part.count += run.x1 - run.x0 + 1;
    part.sum += run.sum;
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (find(i) != i) continue;
    Part& part = parts[i];
    const int pw = part.right - part.left + 1, ph = part.bottom - part.top + 1;
    // The run left of the first one, or the first of the row above.
    const size_t before = runs[i].x0 > 0 ? i - 1 : runs[i].y > 0 ? rowStart[runs[i].y - 1] : SIZE_MAX;
    if (runs[i].dark && pw >= kAreaWidth && ph >= kAreaHeight && part.count >= kAreaSolid * pw * ph)
      part.area = i;
    else if (pw <= kPrintSize && ph <= kPrintSize && before != SIZE_MAX)
      part.area = parts[find(before)].area;
  }
  // The area's shade to white, white to black.
  std::vector<uint8_t> map(256);
  size_t mapped = SIZE_MAX;
  for (size_t i = 0; i < runs.size(); ++i) {
    const size_t area = parts[find(i)].area;
    if (area == SIZE_MAX) continue;
    if (area != mapped) {
      const int shade = static_cast<int>(parts[area].sum / parts[area].count);
      for (int v = 0; v < 256; ++v) map[v] = static_cast<uint8_t>(255 - std::max(0, v - shade) * 255 / (255 - shade));
      mapped = area;
    }
    uint8_t* row = &luma[static_cast<size_t>(runs[i].y) * w];
    for (int x = runs[i].x0; x <= runs[i].x1; ++x) row[x] = map[row[x]];
  }
}

}  // namespace vantor
