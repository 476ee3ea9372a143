// UTF-8 validation and encoding for the decoders of our own.
#include "core/decoders/text_check.h"

#include "core/format.h"

namespace tolvane {
namespace {

// Length of the valid UTF-8 sequence at text[i] (overlongs and surrogates refused), or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned c = at(0);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  unsigned second = at(1);
  if (c == 0xE0 && second < 0xA0) return 0;   // overlong
  if (c == 0xED && second >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && second < 0x90) return 0;   // overlong
  if (c == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

}  // namespace

Result<std::string_view> checkConfigText(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\0') return makeError(formatMessage("line %d: NUL byte", line));
    if (c == '\n') ++line;
    std::size_t n = sequenceLength(text, i);
    if (n == 0) return makeError(formatMessage("line %d: invalid UTF-8", line));
    i += n;
  }
  return text;
}

}  // namespace tolvane
