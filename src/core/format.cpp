// Go-style quoting, the run-time half of the checked formatter, and joining.
#include "core/format.h"

#include <cstdio>

#include "core/utf8.h"

namespace tolvane {
namespace {

// Non-ASCII code points that are not printable in Go's sense (spaces other
// than U+0020, format and control characters, separators, private use,
// non-characters).
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0x9F || cp == 0xA0 || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x180E) return false;
  // The mask ignores the plane and the lowest bit, so it catches the last two code points of every
  // plane: 0x1FFFF & 0xFFFE is 0xFFFE, as for 0xFFFE itself.
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned long value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, value);
  out += buf;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    DecodedChar d = decodeUtf8At(text, i);
    char32_t cp = d.value;
    std::size_t len = d.length;
    if (!d.valid) {
      // Only one byte is consumed, so decoding starts afresh at the next one and a valid character
      // right after a broken byte is still kept.
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          // Copies the original bytes of the character instead of encoding the code point again.
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          appendHex(out, "\\x", cp, 2);
        } else if (cp <= 0xFFFF) {
          appendHex(out, "\\u", cp, 4);
        } else {
          appendHex(out, "\\U", cp, 8);
        }
    }
    i += len;
  }
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text);
  out += '"';
  return out;
}

namespace format_detail {

// formatMessage calls this once per argument and once more for the text after the last
// placeholder; pos carries the place in the format from call to call. For "open %s: %s" the first
// call appends "open " and returns 's', the second appends ": " and returns 's', and the last
// returns 0.
char nextSpec(std::string& out, std::string_view fmt, std::size_t& pos) {
  while (pos < fmt.size()) {
    char c = fmt[pos++];
    // A '%' as the very last character has no letter after it and is copied as it stands, which
    // also keeps the read of the letter within the text.
    if (c != '%' || pos == fmt.size()) {
      out += c;
      continue;
    }
    char spec = fmt[pos++];
    if (spec == '%') {
      out += '%';
      continue;
    }
    return spec;
  }
  return 0;
}

}  // namespace format_detail

std::string joinText(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace tolvane
