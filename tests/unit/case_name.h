// Names of parameterised test cases: gtest takes only letters, digits and "_", and a case
// should be named after its row, so that a failing one says which row it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane {

// A row's label as a case name: ASCII letters and digits stay, each run of other characters
// becomes one "_" (none at either end), and the name is cut at 48 characters. "empty" for none.
inline std::string caseName(std::string_view text) {
  constexpr std::size_t kMaxLength = 48;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::string out;
  for (char c : text) {
    if (out.size() >= kMaxLength) break;
    if (alnum(c)) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "empty" : out;
}

// For a row without a label of its own: its number in the table and its text, "row3_GET_a_20b".
// The number keeps the name unique where two texts differ only in punctuation.
inline std::string rowName(std::size_t index, std::string_view text) {
  return "row" + std::to_string(index) + "_" + caseName(text);
}

}  // namespace tolvane
