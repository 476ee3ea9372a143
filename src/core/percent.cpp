// Percent-decoding of %XX escapes.
#include "core/percent.h"

#include "core/format.h"

namespace tolvane {

// Decodes escapes in one pass over the text, looking up both digits of each escape and stopping
// with an error at the first malformed one.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" among the last two bytes gets -1 for both digits, so nothing is read past the end.
    int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return makeError(formatMessage("invalid URL escape %q", text.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace tolvane
