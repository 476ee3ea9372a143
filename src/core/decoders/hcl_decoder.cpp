// Decoder of HCL attribute syntax: key = value, blocks as nested tables, literals, lists,
// objects and heredocs. Expressions beyond literals (references, calls, operators) are refused.
#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "core/decoders/decoders.h"
#include "core/decoders/text_check.h"
#include "core/format.h"

namespace tolvane {
namespace {

// A recursive-descent reader turns the checked text into one Value tree in a single pass, with no
// separate token stage. HclReader keeps one cursor, pos_, which its read methods advance as they
// consume text and from which errors compute their line and column. Bodies read items, items read
// keys and expressions, and object values lead back into bodies, so blocks and objects obey the
// same separator and depth rules. The newline_ flag links skipSpace, which raises it, to readBody,
// which clears it after each item to learn whether a line break followed.
bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// Because '-' and '.' count as name characters, a.b is one flat key and not a path, and 1-2 or
// 1.2.3 is refused as a number.
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Holds only a view, so the text must outlive the reader. The cursor is not rewound, so an
// instance serves a single read().
class HclReader {
 public:
  explicit HclReader(std::string_view text) : s_(text) {}

  // Text with nothing but blanks and comments gives an empty table.
  Result<Value> read() {
    Result<Value> root = Value::table();
    if (auto body = readBody(*root, 0, false); !body) return body.error();
    return root;
  }

 private:
  // Items until EOF (top level) or the closing brace of a block; each ends at a line break,
  // a comma or the end of the body.
  Result<void> readBody(Value& table, int depth, bool inBraces) {
    // Each turn reads one item and its separator. After a comma the loop starts over and may meet
    // the closing brace, so {a = 1,} is accepted, while a second comma fails in readKey as a
    // missing name.
    while (true) {
      if (auto sp = skipSpace(); !sp) return sp;
      if (pos_ >= s_.size()) {
        if (inBraces) return fail("missing closing brace");
        return {};
      }
      if (s_[pos_] == '}') {
        if (!inBraces) return fail("unexpected closing brace");
        ++pos_;
        return {};
      }
      if (auto item = readItem(table, depth); !item) return item;
      // The item itself may have spanned lines, as a list can. Without this reset, a break inside
      // it would count as the separator and let a second item follow on the same line.
      newline_ = false;
      if (auto sp = skipSpace(); !sp) return sp;
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      // A '}' needs no separator before it. It is left in place for the next turn, which knows
      // whether a brace may close this body.
      if (!newline_ && pos_ < s_.size() && s_[pos_] != '}') return fail("expected a line break after the item");
    }
  }

  // key = value, key: value (inside objects), or key [labels] { body }.
  Result<void> readItem(Value& table, int depth) {
    auto key = readKey();
    if (!key) return key.error();
    if (auto sp = skipSpace(); !sp) return sp;
    if (pos_ < s_.size() && (s_[pos_] == '=' || s_[pos_] == ':')) {
      ++pos_;
      // The value sits one level below the table that holds it; readExpression checks the limit.
      auto value = readExpression(depth + 1);
      if (!value) return value.error();
      table.set(*key, std::move(value).value());
      return {};
    }
    // A block: labels name nested tables; blocks of the same names merge.
    Value* target = &subTable(table, *key);
    // Each label descends one table: service "web" { fills root -> service -> web. Tables made
    // before a later error do not matter, since the whole tree is then dropped.
    while (pos_ < s_.size() && s_[pos_] != '{') {
      auto label = readKey();
      if (!label) return label.error();
      target = &subTable(*target, *label);
      if (auto sp = skipSpace(); !sp) return sp;
    }
    if (pos_ >= s_.size()) return fail("expected = or {");
    // Blocks reach readBody without passing readExpression, so the nesting limit has to be checked
    // here as well.
    if (depth + 1 > kMaxNesting) return fail("nesting too deep");
    ++pos_;
    return readBody(*target, depth + 1, true);
  }

  // Reuses the entry only if it is already a table, which is what merges repeated blocks. A
  // missing key, or one that holds another kind of value, is set to a fresh table.
  static Value& subTable(Value& table, std::string_view key) {
    Value* existing = table.find(key);
    if (existing != nullptr && existing->isTable()) return *existing;
    return table.set(key, Value::table());
  }

  Result<std::string> readKey() {
    // A quoted key may hold blanks, escapes or nothing at all, unlike a bare one.
    if (pos_ < s_.size() && s_[pos_] == '"') return readQuoted();
    if (pos_ >= s_.size() || !identStart(s_[pos_])) return fail("expected a name");
    std::size_t start = pos_;
    while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  Result<Value> readExpression(int depth) {
    // Lists and objects both recurse through here, so this check bounds the native stack that
    // nested values can use.
    if (depth > kMaxNesting) return fail("nesting too deep");
    if (auto sp = skipSpace(); !sp) return sp.error();
    if (pos_ >= s_.size()) return fail("expected a value");
    char c = s_[pos_];
    if (c == '"') {
      auto text = readQuoted();
      if (!text) return text.error();
      return Value(std::move(text).value());
    }
    if (c == '<' && s_.substr(pos_, 2) == "<<") return readHeredoc();
    if (c == '[') return readList(depth);
    if (c == '{') return readObject(depth);
    if (c == '-' || digit(c)) return readNumber();
    if (identStart(c)) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
      std::string_view word = s_.substr(start, pos_ - start);
      if (word == "true") return Value(true);
      if (word == "false") return Value(false);
      if (word == "null") return Value();
      // Step back so that the error points at the start of the word and not past it.
      pos_ = start;
      return fail("only literal values are supported");
    }
    return fail("expected a value");
  }

  Result<Value> readList(int depth) {
    ++pos_;
    Result<Value> list = Value::list();
    while (true) {
      if (auto sp = skipSpace(); !sp) return sp.error();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return list;
      }
      // The closing bracket is tested before each element, so [] and a trailing comma are
      // accepted.
      auto item = readExpression(depth + 1);
      if (!item) return item;
      list->append(std::move(item).value());
      if (auto sp = skipSpace(); !sp) return sp.error();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ >= s_.size() || s_[pos_] != ']') return fail("expected , or ]");
    }
  }

  Result<Value> readObject(int depth) {
    ++pos_;
    Result<Value> table = Value::table();
    // The depth is passed on unchanged because readItem adds the level for the members.
    if (auto body = readBody(*table, depth, true); !body) return body.error();
    return table;
  }

  Result<Value> readNumber() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // Hex digits are parsed apart from the sign and prefix, as from_chars takes no 0x. The sign is
    // applied afterwards: -0x10 gives 16, then -16. Hex beyond the signed 64-bit range is an error
    // and does not become a float.
    if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      std::size_t digits = pos_;
      while (pos_ < s_.size() && hexDigitValue(s_[pos_]) >= 0) ++pos_;
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, v, 16);
      if (digits == pos_ || ec != std::errc()) return failAt(start, "invalid number");
      return Value(s_[start] == '-' ? -v : v);
    }
    bool isFloat = false;
    while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    // The point is consumed only when a digit follows. In "1." it stays unread and the
    // name-character test below refuses the number.
    if (pos_ < s_.size() && s_[pos_] == '.' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1])) {
      isFloat = true;
      for (++pos_; pos_ < s_.size() && digit(s_[pos_]);) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return failAt(start, "invalid number");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    std::string_view spelled = s_.substr(start, pos_ - start);
    // Refuses a lone minus and a number that runs straight into a name, such as 12abc.
    if (spelled == "-" || (pos_ < s_.size() && identChar(s_[pos_]))) return failAt(start, "invalid number");
    if (!isFloat) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(spelled.data(), spelled.data() + spelled.size(), v);
      // An integer too large for 64 bits falls through to the double below: 9223372036854775808
      // becomes a float, with its precision.
      if (ec == std::errc()) return Value(v);
    }
    double d = 0;
    auto [end, ec] = std::from_chars(spelled.data(), spelled.data() + spelled.size(), d);
    if (ec != std::errc()) return failAt(start, "number out of range");
    return Value(d);
  }

  // "..." on one line with \n \r \t \" \\ \uNNNN \UNNNNNNNN; ${...} stays as written.
  Result<std::string> readQuoted() {
    // Start keeps the position of the opening quote, where an unterminated string or bad unicode
    // escape is reported.
    std::size_t start = pos_++;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      // A raw line break ends the loop, so a forgotten quote is reported instead of swallowing the
      // following lines.
      if (c == '\n' || c == '\r') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case '"': out += '"'; continue;
        case '\\': out += '\\'; continue;
        case 'u':
        case 'U': {
          // Eight hex digits fill the 32 bits of cp exactly, so the accumulation cannot overflow;
          // appendUtf8 then decides whether the value can be encoded.
          std::size_t n = e == 'u' ? 4 : 8;
          std::uint32_t cp = 0;
          for (std::size_t k = 0; k < n; ++k) {
            int d = pos_ < s_.size() ? hexDigitValue(s_[pos_]) : -1;
            if (d < 0) return failAt(start, "invalid unicode escape");
            cp = cp * 16 + static_cast<std::uint32_t>(d);
            ++pos_;
          }
          if (!appendUtf8(out, cp)) return failAt(start, "invalid unicode escape");
          continue;
        }
        // Both the backslash and the letter are consumed by now, so two back is the backslash.
        default: return failAt(pos_ - 2, "invalid escape sequence");
      }
    }
    return failAt(start, "unterminated string");
  }

  // <<MARK or <<-MARK, then lines up to one that holds only MARK; <<- strips the common indent.
  Result<Value> readHeredoc() {
    std::size_t start = pos_;
    pos_ += 2;
    bool indented = pos_ < s_.size() && s_[pos_] == '-';
    if (indented) ++pos_;
    std::size_t markStart = pos_;
    while (pos_ < s_.size() && identChar(s_[pos_])) ++pos_;
    std::string_view mark = s_.substr(markStart, pos_ - markStart);
    // Only a line break may follow the mark. This also guarantees that the find below succeeds, so
    // adding one to its result cannot wrap.
    if (mark.empty() || pos_ >= s_.size() || (s_[pos_] != '\n' && s_.substr(pos_, 2) != "\r\n")) {
      return failAt(start, "invalid heredoc opening");
    }
    pos_ = s_.find('\n', pos_) + 1;
    std::vector<std::string_view> lines;
    while (pos_ < s_.size()) {
      std::size_t end = s_.find('\n', pos_);
      std::size_t next = end == std::string_view::npos ? s_.size() : end + 1;
      // Lines keep their own line breaks, so the joined text preserves \n or \r\n as written; bare
      // is used only to recognise the closing mark.
      std::string_view line = s_.substr(pos_, next - pos_);
      std::string_view bare = line;
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
      std::size_t lead = bare.find_first_not_of(" \t");
      // The mark must be alone on its line, without trailing blanks. Blanks before it are allowed
      // only for <<-; under plain << an indented mark is content.
      if (lead != std::string_view::npos && bare.substr(lead) == mark && (indented || lead == 0)) {
        // Leaving the break unread lets skipSpace raise newline_, so the next item is accepted
        // after the heredoc.
        pos_ = static_cast<std::size_t>(bare.data() - s_.data()) + bare.size();  // the line break stays
        return Value(joinHeredoc(lines, indented));
      }
      lines.push_back(line);
      pos_ = next;
    }
    return failAt(start, "unterminated heredoc");
  }

  static std::size_t leadingBlanks(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    return n;
  }

  // Lines of only blanks do not count towards the common indent.
  static std::string joinHeredoc(const std::vector<std::string_view>& lines, bool indented) {
    // Starting from the maximum lets the first counted line set the indent. Lines indented by 4
    // and 2 give 2, so they keep 2 and 0 blanks. A tab counts as one.
    std::size_t indent = indented ? std::numeric_limits<std::size_t>::max() : 0;
    for (std::string_view line : lines) {
      std::size_t lead = leadingBlanks(line);
      if (indented && lead < line.size() && line[lead] != '\n' && line[lead] != '\r') indent = std::min(indent, lead);
    }
    std::string out;
    // The cut is capped by the blanks the line has, so a short blank line loses only blanks and
    // never its line break.
    for (std::string_view line : lines) out.append(line.substr(std::min({indent, leadingBlanks(line), line.size()})));
    return out;
  }

  // Blanks, line breaks and comments (#, //, /* */); notes whether a line break was passed.
  Result<void> skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        // The flag is only raised here; clearing it is up to readBody, because several calls may
        // run between two items.
        newline_ = true;
        ++pos_;
      } else if (c == '#' || s_.substr(pos_, 2) == "//") {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        if (s_.substr(pos_, end - pos_).find('\n') != std::string_view::npos) newline_ = true;
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  Error fail(std::string_view what) const { return failAt(pos_, what); }
  // Rescans from the start of the text, which costs time only on failure. Both numbers start at 1,
  // and columns count bytes, so a two-byte character advances the column by 2.
  Error failAt(std::size_t at, std::string_view what) const {
    int line = 1;
    int column = 1;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return makeError(formatMessage("line %d, column %d: %s", line, column, what));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool newline_ = false;
};

}  // namespace

Result<Value> decodeHcl(std::string_view text) {
  // The reader gets the checked view, without a byte order mark, which would otherwise pass for
  // the start of a name.
  auto checked = checkConfigText(text);
  if (!checked) return checked.error();
  return HclReader(*checked).read();
}

}  // namespace tolvane
