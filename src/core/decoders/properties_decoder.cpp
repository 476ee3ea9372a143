// Decoder of Java .properties text (read as UTF-8): key/value lines, comments, continuations, escapes.
#include <cstdint>

#include "core/decoders/decoders.h"
#include "core/decoders/text_check.h"
#include "core/format.h"

namespace tolvane {
namespace {

// Physical lines are first joined into logical ones, then each is split into raw key and value,
// and only then are escapes resolved. That order matters: an escaped separator must not end the
// key, and a backslash before a line break must not reach unescape. Errors carry the number of the
// line where the entry began, even if the fault lies in a continuation.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

Result<std::uint32_t> readHex4(std::string_view s, std::size_t& i, int line) {
  if (i + 4 > s.size()) return makeError(formatMessage("line %d: malformed \\uxxxx escape", line));
  std::uint32_t cp = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hexDigitValue(s[i + static_cast<std::size_t>(k)]);
    if (d < 0) return makeError(formatMessage("line %d: malformed \\uxxxx escape", line));
    cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  i += 4;
  return cp;
}

// Resolves \t \n \r \f, \uXXXX (surrogate pairs joined) and \c for any other c.
Result<std::string> unescape(std::string_view s, int line) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i++];
    // A backslash with nothing after it is dropped.
    if (c != '\\' || i == s.size()) {
      if (c != '\\') out += c;
      continue;
    }
    char e = s[i++];
    switch (e) {
      case 't': out += '\t'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 'f': out += '\f'; continue;
      case 'u': break;
      default: out += e; continue;
    }
    auto cp = readHex4(s, i, line);
    if (!cp) return cp.error();
    std::uint32_t code = *cp;
    if (code >= 0xD800 && code <= 0xDBFF && s.substr(i, 2) == "\\u") {
      std::size_t j = i + 2;
      auto low = readHex4(s, j, line);
      if (!low) return low.error();
      if (*low >= 0xDC00 && *low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        i = j;
      }
    }
    if (!appendUtf8(out, code)) return makeError(formatMessage("line %d: unpaired surrogate in \\u escape", line));
  }
  return out;
}

// One logical line: the key ends at the first unescaped '=', ':' or blank; then blanks, at
// most one '=' or ':', and blanks again come before the value.
Result<void> addEntry(Value& table, std::string_view line, int lineNumber) {
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\') {
      // Skips the escaped character unseen, so a\=b=c has the raw key a\=b. The step may pass the
      // end of the line, hence the min below.
      i += 2;
      continue;
    }
    if (c == '=' || c == ':' || blank(c)) break;
    ++i;
  }
  std::size_t keyEnd = std::min(i, line.size());
  i = skipBlanks(line, keyEnd);
  // Just one separator is consumed: "k = = v" gives the value "= v". A line without any gives an
  // empty value.
  if (i < line.size() && (line[i] == '=' || line[i] == ':')) i = skipBlanks(line, i + 1);
  auto key = unescape(line.substr(0, keyEnd), lineNumber);
  if (!key) return key.error();
  auto value = unescape(line.substr(std::min(i, line.size())), lineNumber);
  if (!value) return value.error();
  table.set(*key, Value(std::move(value).value()));
  return {};
}

// Backslashes pair up as escaped ones, so only an odd count leaves one to escape the line break:
// two end the entry, three continue it.
bool oddTrailingBackslashes(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

}  // namespace

Result<Value> decodeProperties(std::string_view input) {
  auto checked = checkConfigText(input);
  if (!checked) return checked.error();
  std::string_view text = *checked;

  Result<Value> table = Value::table();
  std::string logical;
  bool continuing = false;
  int lineNumber = 0;
  int logicalStart = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view natural = text.substr(pos, end - pos);
    // A line ends at \n, \r or \r\n.
    pos = end;
    if (pos < text.size()) pos += text.substr(pos, 2) == "\r\n" ? 2 : 1;
    ++lineNumber;

    // Leading blanks go from continuation lines too, so they can be indented without altering the
    // value.
    natural.remove_prefix(std::min(skipBlanks(natural, 0), natural.size()));
    // Blank and comment lines are skipped only between entries. Inside a continuation, a line
    // starting with # is content, and an empty one ends the entry.
    if (!continuing) {
      if (natural.empty() || natural[0] == '#' || natural[0] == '!') continue;
      logical.clear();
      logicalStart = lineNumber;
    }
    continuing = oddTrailingBackslashes(natural);
    if (continuing) natural.remove_suffix(1);
    logical.append(natural);
    if (continuing) continue;
    if (auto added = addEntry(*table, logical, logicalStart); !added) return added.error();
  }
  // The text ended on a continuing backslash, so the entry collected so far is still pending.
  if (continuing) {
    if (auto added = addEntry(*table, logical, logicalStart); !added) return added.error();
  }
  return table;
}

}  // namespace tolvane
