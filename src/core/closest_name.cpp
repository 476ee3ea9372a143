// closestName: edit distance (with swaps of neighbours) over lower-cased ASCII.
#include "core/closest_name.h"

#include <algorithm>
#include <string>

#include "core/ascii.h"

namespace tolvane {
namespace {

// Optimal string alignment distance; O(|a| * |b|) time, three rows of memory. Names are short.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace

std::optional<std::string_view> closestName(std::string_view word, const std::vector<std::string_view>& known) {
  const std::string lowered = lowerAscii(word);
  const std::size_t limit = std::max<std::size_t>(2, lowered.size() / 3);
  std::optional<std::string_view> best;
  std::size_t bestDistance = limit + 1;
  for (std::string_view name : known) {
    std::size_t distance = editDistance(lowered, lowerAscii(name));
    if (distance == 0) return std::nullopt;
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  if (best || lowered.size() < 3) return best;
  std::optional<std::string_view> holder;
  for (std::string_view name : known) {
    if (lowerAscii(name).find(lowered) == std::string::npos) continue;
    if (holder) return std::nullopt;  // "path" is in AssetsPath and BasePath: no guess
    holder = name;
  }
  return holder;
}

}  // namespace tolvane
