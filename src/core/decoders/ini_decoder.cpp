// Decoder of INI text: [section] tables, key=value or key: value lines, ; and # comments.
#include "core/decoders/decoders.h"
#include "core/decoders/text_check.h"
#include "core/format.h"

namespace tolvane {
namespace {

// One pass over the lines fills a tree at most two levels deep: top-level keys and one table per
// section name. The section pointer carries the state from line to line: a header redirects it,
// and each following key is stored through it. Values stay text, so port=80 yields the string
// "80". The first malformed line ends the decoding with its number.
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A value in matching quotes loses them; nothing inside is an escape.
std::string_view unquote(std::string_view v) {
  // The size test keeps a lone quote from counting as both its opening and its closing one.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

Result<Value> decodeIni(std::string_view input) {
  auto checked = checkConfigText(input);
  if (!checked) return checked.error();
  std::string_view text = *checked;

  Result<Value> root = Value::table();
  // This points into root, so it is replaced at each header, the one place where root gains
  // tables.
  Value* section = &*root;  // keys before the first section header are top-level
  int lineNumber = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    // A \r\n pair is stepped over as one break, so it is not counted as two lines.
    pos = end < text.size() ? end + (text.substr(end, 2) == "\r\n" ? 2 : 1) : end;
    ++lineNumber;

    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos)
        return makeError(formatMessage("line %d: unclosed section header", lineNumber));
      std::string_view rest = trim(line.substr(close + 1));
      if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        return makeError(formatMessage("line %d: unexpected text after the section header", lineNumber));
      }
      // For [ab] the bracket is at 3, so close - 1 takes the 2 characters between. Dots in the
      // name do not create nested tables.
      std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return makeError(formatMessage("line %d: empty section name", lineNumber));
      // A repeated section adds to the table of the first one.
      Value* existing = root->find(name);
      section = existing != nullptr && existing->isTable() ? existing : &root->set(name, Value::table());
      continue;
    }
    std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return makeError(formatMessage("line %d: expected key = value or a [section]", lineNumber));
    }
    std::string_view key = trim(line.substr(0, sep));
    if (key.empty()) return makeError(formatMessage("line %d: empty key", lineNumber));
    // Trimming comes before unquoting, so blanks inside the quotes survive. A ; later in the line
    // stays in the value.
    section->set(key, Value(unquote(trim(line.substr(sep + 1)))));
  }
  return root;
}

}  // namespace tolvane
