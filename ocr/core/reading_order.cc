#include "core/reading_order.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vantor::ocr {
namespace {

double midY(const TextFragment& f) { return f.y + f.height / 2; }

// Two runs share a line when their centres differ by at most half the
// smaller height.
bool sameLine(const TextFragment& a, const TextFragment& b) {
  return std::abs(midY(a) - midY(b)) <= 0.5 * std::min(a.height, b.height);
}

bool before(const TextFragment& a, const TextFragment& b) {
  if (!sameLine(a, b)) return midY(a) > midY(b);
  return a.x < b.x;
}

// Bottom-up merge sort. The rule above is not transitive for chains of
// overlapping lines, so a library sort that assumes a strict weak order is
// not safe here; this one only ever indexes inside the two runs it merges.
void stableSort(std::vector<TextFragment>& items) {
  const std::size_t n = items.size();
  std::vector<TextFragment> buffer(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right run only when it strictly comes first.
        if (before(items[j], items[i])) {
          buffer[k++] = std::move(items[j++]);
        } else {
          buffer[k++] = std::move(items[i++]);
        }
      }
      while (i < mid) buffer[k++] = std::move(items[i++]);
      while (j < hi) buffer[k++] = std::move(items[j++]);
    }
    items.swap(buffer);
  }
}

}  // namespace

OrderedText orderedText(std::vector<TextFragment> fragments) {
  OrderedText result;
  if (fragments.empty()) return result;
  stableSort(fragments);

  // A run is compared with its line's first run only, so a slanted line
  // breaks once it drifts too far from where it started.
  const TextFragment* anchor = &fragments.front();
  double sum = 0;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const TextFragment& f = fragments[i];
    if (i > 0) {
      if (sameLine(f, *anchor)) {
        result.text += ' ';
      } else {
        result.text += '\n';
        anchor = &f;
      }
    }
    result.text += f.text;
    sum += static_cast<double>(f.confidence);
  }
  result.confidence = sum / static_cast<double>(fragments.size());
  return result;
}

}  // namespace vantor::ocr
