// Fuzz target for the glob compiler and matcher: the first byte splits the input into pattern and name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/channel/glob.h"

namespace {

// The name with every code point escaped: a pattern that must match exactly the name.
std::string literalPattern(std::string_view name) {
  std::string out;
  for (std::size_t pos = 0; pos < name.size();) {
    const tolvane::DecodedChar d = tolvane::decodeUtf8At(name, pos);
    out += '\\';
    out.append(name.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (input.size() + 1);
  const std::string_view pattern = input.substr(0, split);
  const std::string_view name = input.substr(split);

  tolvane::Result<tolvane::GlobPattern> compiled = tolvane::compileGlob(pattern);
  if (compiled.ok()) {
    const bool matched = compiled->matches(name);
    // A leading "*" only widens a pattern.
    tolvane::Result<tolvane::GlobPattern> starred = tolvane::compileGlob("*" + std::string(pattern));
    if (!starred.ok()) std::abort();
    if (matched && !starred->matches("x" + std::string(name))) std::abort();
  }

  tolvane::Result<tolvane::GlobPattern> literal = tolvane::compileGlob(literalPattern(name));
  if (!literal.ok() || !literal->matches(name) || literal->matches(std::string(name) + "x")) std::abort();
  return 0;
}
