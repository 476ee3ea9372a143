// Fuzz target for the Forwarded field parser: newlines split the input into field values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/page/forwarded.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t newline = input.find('\n');
    fields.push_back(input.substr(0, newline));
    if (newline == std::string_view::npos) break;
    input.remove_prefix(newline + 1);
  }
  tolvane::Result<tolvane::ForwardedParams> params = tolvane::parseForwarded(fields);
  if (!params.ok()) {
    if (params.errorText() != "forwarded: invalid parameter") std::abort();
    return 0;
  }
  // Names are non-empty lower-case tokens, and every name holds at least one value.
  for (const auto& [name, values] : *params) {
    if (name.empty() || values.empty()) std::abort();
    for (char c : name) {
      if (c < 0x21 || c > 0x7E || (c >= 'A' && c <= 'Z')) std::abort();
    }
  }
  return 0;
}
