// The known name a misspelt one most likely meant, for "did you mean" hints.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tolvane {

// The name of `known` closest to `word`, compared without regard to ASCII case: the fewest
// single-character insertions, deletions, substitutions or swaps of neighbours, within a third
// of the word's length (at least 2); failing that, the one known name that holds the word (of
// 3 or more characters) whole, as "port" in "HttpPort". Ties go to the earlier name. Nothing
// when no name is close or the word is one of them already.
std::optional<std::string_view> closestName(std::string_view word, const std::vector<std::string_view>& known);

}  // namespace tolvane
