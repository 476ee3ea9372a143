// The keyword/value form: key = value pairs separated by white space, values bare or quoted.
#include "db/connstring_forms.h"

namespace tolvane {
namespace {

// libpq's white space: blank, tab, line feed, carriage return, vertical tab, form feed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void skipBlanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && isBlank(s[i])) ++i;
}

}  // namespace

std::string unescapeDsnValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == '\'')) ++i;
    out += raw[i];
  }
  return out;
}

Result<SettingMap> parseDsnKeys(std::string_view s) {
  SettingMap settings;
  std::size_t i = 0;
  for (;;) {
    skipBlanks(s, i);
    if (i == s.size()) return settings;
    std::size_t keyStart = i;
    while (i < s.size() && !isBlank(s[i]) && s[i] != '=') ++i;
    std::string key(s.substr(keyStart, i - keyStart));
    skipBlanks(s, i);
    if (i == s.size() || s[i] != '=') return makeError("invalid dsn");
    ++i;
    skipBlanks(s, i);

    std::string_view raw;
    if (i < s.size() && s[i] == '\'') {
      std::size_t start = ++i;
      // A backslash takes the next character into the value, so "\'" does not end it.
      while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return makeError("unterminated quoted string in connection info string");
      raw = s.substr(start, i - start);
      ++i;  // the closing quote
    } else {
      std::size_t start = i;
      while (i < s.size() && !isBlank(s[i])) {
        if (s[i] == '\\') {
          if (i + 1 == s.size()) return makeError("invalid backslash");
          ++i;  // an escaped blank does not end the value
        }
        ++i;
      }
      raw = s.substr(start, i - start);
    }
    if (key.empty()) return makeError("invalid dsn");
    if (key == "dbname") key = "database";
    settings[key] = unescapeDsnValue(raw);
  }
}

}  // namespace tolvane
