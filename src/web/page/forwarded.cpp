// Parser of the Forwarded request header field (RFC 7239) into lists of values by name.
#include "web/page/forwarded.h"

#include "core/ascii.h"

namespace tolvane {
namespace {

constexpr std::string_view kInvalid = "forwarded: invalid parameter";

// Length in bytes of the Unicode white-space character at pos (UTF-8), or 0.
std::size_t spaceLength(std::string_view s, std::size_t pos) {
  auto at = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0; };
  unsigned char c = at(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80) {                           // U+2000-200A, U+2028, U+2029, U+202F
    unsigned char d = at(2);
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t skipSpace(std::string_view s, std::size_t pos) {
  while (std::size_t n = spaceLength(s, pos)) pos += n;
  return pos;
}

bool trimmedIsSemicolon(std::string_view s) {
  std::size_t pos = skipSpace(s, 0);
  if (pos >= s.size() || s[pos] != ';') return false;
  return skipSpace(s, pos + 1) == s.size();
}

bool isTokenChar(char c) {
  if (c < 0x21 || c > 0x7E) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::size_t readToken(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && isTokenChar(s[end])) ++end;
  return end;
}

// Reads a quoted string whose opening quote is at pos; advances pos past the closing one.
bool readQuoted(std::string_view s, std::size_t& pos, std::string& value) {
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\') {
      if (++i == s.size()) return false;
      c = s[i];
    }
    value += c;
  }
  return false;
}

// One parameter: [";" | ","] name "=" value, with optional white space between the parts.
// Appends to params only when the whole parameter was read.
bool readParameter(std::string_view s, std::size_t& pos, ForwardedParams& params) {
  std::size_t at = skipSpace(s, pos);
  if (at < s.size() && (s[at] == ';' || s[at] == ',')) at = skipSpace(s, at + 1);
  std::size_t nameEnd = readToken(s, at);
  if (nameEnd == at) return false;
  std::string name = lowerAscii(s.substr(at, nameEnd - at));
  at = skipSpace(s, nameEnd);
  if (at >= s.size() || s[at] != '=') return false;
  at = skipSpace(s, at + 1);
  std::string value;
  if (at < s.size() && s[at] == '"') {
    if (!readQuoted(s, at, value)) return false;
  } else {
    std::size_t valueEnd = readToken(s, at);
    if (valueEnd == at) return false;
    value.assign(s.substr(at, valueEnd - at));
    at = valueEnd;
  }
  params[std::move(name)].push_back(std::move(value));
  pos = at;
  return true;
}

}  // namespace

Result<ForwardedParams> parseForwarded(const std::vector<std::string_view>& fieldValues) {
  ForwardedParams params;
  for (std::string_view field : fieldValues) {
    std::size_t pos = 0;
    while (true) {
      pos = skipSpace(field, pos);
      if (pos == field.size()) break;
      std::size_t start = pos;
      if (readParameter(field, pos, params)) continue;
      // A lone trailing ";" ends the whole parse with what was read so far.
      if (trimmedIsSemicolon(field.substr(start))) return params;
      return makeError(std::string(kInvalid));
    }
  }
  return params;
}

}  // namespace tolvane
