// Decoder of dotenv text: KEY=value lines, optional "export", quoted values, # comments.
#include "core/decoders/decoders.h"
#include "core/decoders/text_check.h"
#include "core/format.h"

namespace tolvane {
namespace {

// Reads dotenv text in one forward pass into a table of text values. The read loop skips empty
// lines and comments and passes control to readEntry for the rest, which takes the key and leaves
// the value to the unquoted, single-quoted or double-quoted branch. All share the cursor pos_ and
// the counter line_, so code that moves past a line break must also count it, or later errors name
// the wrong line. The first error ends the whole read.
bool blank(char c) { return c == ' ' || c == '\t'; }
bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

class DotenvReader {
 public:
  explicit DotenvReader(std::string_view text) : s_(text) {}

  Result<Value> read() {
    Result<Value> table = Value::table();
    while (true) {
      skipBlanks();
      if (pos_ >= s_.size()) return table;
      if (atLineEnd()) {
        skipLineEnd();
        continue;
      }
      if (s_[pos_] == '#') {
        skipRestOfLine();
        continue;
      }
      auto entry = readEntry(*table);
      if (!entry) return entry.error();
    }
  }

 private:
  Result<void> readEntry(Value& table) {
    // The word is a prefix only with a blank after it: "export A=1" sets A, while "export=1" sets
    // a key named export.
    if (s_.substr(pos_, 6) == "export" && pos_ + 6 < s_.size() && blank(s_[pos_ + 6])) {
      pos_ += 6;
      skipBlanks();
    }
    std::size_t start = pos_;
    while (pos_ < s_.size() && keyChar(s_[pos_])) ++pos_;
    std::string_view key = s_.substr(start, pos_ - start);
    skipBlanks();
    if (key.empty() || pos_ >= s_.size() || s_[pos_] != '=') return fail("expected KEY=value");
    ++pos_;
    skipBlanks();
    auto value = readValue();
    if (!value) return value.error();
    table.set(key, Value(std::move(value).value()));
    return {};
  }

  Result<std::string> readValue() {
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      auto quoted = s_[pos_] == '\'' ? readSingle() : readDouble();
      if (!quoted) return quoted;
      skipBlanks();
      if (pos_ < s_.size() && !atLineEnd() && s_[pos_] != '#') return fail("unexpected text after the closing quote");
      skipRestOfLine();
      return quoted;
    }
    // Unquoted: to the end of the line; a # after a blank starts a comment.
    std::size_t start = pos_;
    // Moves only past non-blank characters, which trims the value: "a b  # c" gives "a b", and
    // "a#b" stays whole because no blank precedes the #.
    std::size_t end = pos_;
    while (pos_ < s_.size() && !atLineEnd()) {
      if (s_[pos_] == '#' && pos_ > start && blank(s_[pos_ - 1])) break;
      if (!blank(s_[pos_])) end = pos_ + 1;
      ++pos_;
    }
    std::string value(s_.substr(start, end - start));
    skipRestOfLine();
    return value;
  }

  // Single quotes: the text as written, line breaks included, no escapes.
  Result<std::string> readSingle() {
    int openLine = line_;
    std::size_t close = s_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return failAt(openLine, "unterminated single-quoted value");
    std::string value(s_.substr(pos_ + 1, close - pos_ - 1));
    // The jump to the closing quote passes over these line breaks, so they are counted here.
    for (char c : value) line_ += c == '\n' ? 1 : 0;
    pos_ = close + 1;
    return value;
  }

  // Double quotes: \n \r \t \" \\ \$ are escapes; any other backslash stays as written.
  Result<std::string> readDouble() {
    // Kept because line_ moves on inside a value of several lines, while the error names the line
    // where the quote opened.
    int openLine = line_;
    std::string value;
    for (++pos_; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return value;
      }
      if (c == '\n') ++line_;
      if (c != '\\' || pos_ + 1 >= s_.size()) {
        value += c;
        continue;
      }
      char e = s_[++pos_];
      switch (e) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case '"':
        case '\\':
        case '$': value += e; break;
        // Stepping back lets the loop read that character again: \q stays \q, and a line break
        // after a backslash is still counted.
        default: value += '\\'; --pos_;  // the next character is read on its own
      }
    }
    return failAt(openLine, "unterminated double-quoted value");
  }

  // Does not check bounds: callers first make sure that pos_ is below s_.size().
  bool atLineEnd() const { return s_[pos_] == '\n' || s_[pos_] == '\r'; }
  void skipBlanks() {
    while (pos_ < s_.size() && blank(s_[pos_])) ++pos_;
  }
  // Only \n is counted. For "\r\n" the \r is stepped over first and read then takes the \n as an
  // empty line, so the pair counts once.
  void skipLineEnd() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }
  void skipRestOfLine() {
    while (pos_ < s_.size() && !atLineEnd()) ++pos_;
    if (pos_ < s_.size()) skipLineEnd();
  }
  Error fail(std::string_view what) const { return failAt(line_, what); }
  static Error failAt(int line, std::string_view what) { return makeError(formatMessage("line %d: %s", line, what)); }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<Value> decodeDotenv(std::string_view text) {
  auto checked = checkConfigText(text);
  if (!checked) return checked.error();
  return DotenvReader(*checked).read();
}

}  // namespace tolvane
