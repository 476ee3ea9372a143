// Fuzz target for the service file reader: never crashes, and what it reads is well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/pgfiles.h"

// Parses the input as a service file and aborts if a setting read from it breaks the expected form
// of keys and values; a refused file is an accepted outcome and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tolvane::Result<std::vector<tolvane::ServiceSection>> sections = tolvane::parseServiceFile(input);
  if (!sections.ok()) return 0;
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  for (const tolvane::ServiceSection& section : *sections) {
    for (const auto& [key, value] : section.settings) {
      if (key.empty() || key == "dbname") std::abort();
      if (kBlanks.find(key.front()) != std::string_view::npos || kBlanks.find(key.back()) != std::string_view::npos) {
        std::abort();
      }
      if (key.find('=') != std::string::npos || key.find('\0') != std::string::npos) std::abort();
      // Only the front of a value has to be free of blanks: they may stay at its end, and an '='
      // may stand in a value though not in a key.
      if (!value.empty() && kBlanks.find(value.front()) != std::string_view::npos) std::abort();
      if (value.find('\n') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
    }
  }
  return 0;
}
