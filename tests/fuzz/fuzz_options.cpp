// Fuzz target: the command-line parser and usage text on arbitrary words (NUL-separated).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "process/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  auto parsed = tolvane::parseCommandLine(words);
  if (parsed.ok()) {
    if (parsed->parameters.size() > words.size()) std::abort();
  } else if (parsed.errorText().empty()) {
    std::abort();  // every failure has a message
  }
  std::string usage = tolvane::usageText(words.front());
  if (usage.rfind("Usage: ", 0) != 0) std::abort();
  return 0;
}
