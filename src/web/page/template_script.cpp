// Context tracking inside JavaScript and CSS text, for the template engine's escaping.
#include "web/page/template_script.h"

#include <array>

namespace tolvane {
namespace {

constexpr std::size_t kRecentLimit = 32;
// Stands in recent_ for a complete operand (string, regex, template literal, value):
// a "/" after it is a division.
constexpr char kOperand = ')';

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Keywords after which an expression, and so a regular expression, begins.
bool isRegexKeyword(std::string_view word) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "await", "break",      "case",   "continue", "delete", "do",     "else", "finally",
      "in",    "instanceof", "return", "throw",    "try",    "typeof", "void", "yield"};
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

void JsScanner::noteCode(char c) {
  if (isBlank(c)) {
    if (!recent_.empty() && recent_.back() != ' ') recent_ += ' ';
  } else {
    recent_ += c;
  }
  if (recent_.size() > kRecentLimit) recent_.erase(0, recent_.size() - kRecentLimit);
}

// Decides, from the code before a "/", whether it starts a regular expression (an operand
// is expected there) or is a division (an operand just ended).
bool JsScanner::regexAllowed() const {
  std::string_view r = recent_;
  while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
  if (r.empty()) return true;
  char last = r.back();
  if (last == '+' || last == '-') {
    // "x++ /" divides; "= -/re/" and "a - -/re/" start a regex: odd runs are operators.
    std::size_t run = 0;
    while (run < r.size() && r[r.size() - 1 - run] == last) ++run;
    return run % 2 == 1;
  }
  if (last == '.') return !(r.size() >= 2 && r[r.size() - 2] >= '0' && r[r.size() - 2] <= '9');
  if (last == ')' || last == ']') return false;
  if (isIdentChar(last)) {
    std::size_t start = r.size();
    while (start > 0 && isIdentChar(r[start - 1])) --start;
    return isRegexKeyword(r.substr(start));
  }
  return true;  // punctuators, "}" included (a block's end is more common than an object's)
}

void JsScanner::feedCode(char c) {
  if (slashPending_) {
    slashPending_ = false;
    if (c == '/') {
      state_ = State::LineComment;
      noteCode(' ');
      return;
    }
    if (c == '*') {
      state_ = State::BlockComment;
      noteCode(' ');
      return;
    }
    if (regexAllowed()) {
      state_ = State::Regex;
      feed(c);
      return;
    }
    noteCode('/');
  }
  switch (c) {
    case '"': state_ = State::DoubleQuoted; return;
    case '\'': state_ = State::SingleQuoted; return;
    case '`': state_ = State::Backtick; return;
    case '/': slashPending_ = true; return;
    case '{':
      if (!braces_.empty()) ++braces_.back();
      break;
    case '}':
      if (!braces_.empty()) {
        if (braces_.back() == 0) {
          braces_.pop_back();
          state_ = State::Backtick;
          return;
        }
        --braces_.back();
      }
      break;
    default: break;
  }
  noteCode(c);
}

void JsScanner::feed(char c) {
  if (escaped_) {
    escaped_ = false;
    return;
  }
  switch (state_) {
    case State::Code: feedCode(c); return;
    case State::DoubleQuoted:
    case State::SingleQuoted:
      if (c == '\\') {
        escaped_ = true;
      } else if (c == (state_ == State::DoubleQuoted ? '"' : '\'')) {
        state_ = State::Code;
        noteCode(kOperand);
      } else if (c == '\n' || c == '\r') {
        state_ = State::Code;  // an unterminated string ends at the line's end
      }
      return;
    case State::Backtick:
      if (dollarPending_) {
        dollarPending_ = false;
        if (c == '{') {
          braces_.push_back(0);
          state_ = State::Code;
          noteCode('{');
          return;
        }
      }
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '`') {
        state_ = State::Code;
        noteCode(kOperand);
      } else if (c == '$') {
        dollarPending_ = true;
      }
      return;
    case State::Regex:
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '[') {
        state_ = State::RegexClass;
      } else if (c == '/') {
        state_ = State::Code;
        noteCode(kOperand);
      } else if (c == '\n' || c == '\r') {
        state_ = State::Code;
      }
      return;
    case State::RegexClass:
      if (c == '\\') {
        escaped_ = true;
      } else if (c == ']') {
        state_ = State::Regex;
      }
      return;
    case State::LineComment:
      if (c == '\n' || c == '\r') state_ = State::Code;
      return;
    case State::BlockComment:
      if (starPending_ && c == '/') state_ = State::Code;
      starPending_ = c == '*';
      return;
  }
}

Result<ValueEscaper> JsScanner::placeholder() {
  if (escaped_) return makeError("placeholder right after a backslash in JavaScript");
  switch (state_) {
    case State::Code:
      if (slashPending_) {
        if (regexAllowed()) return makeError("placeholder inside a JavaScript regular expression");
        slashPending_ = false;
        noteCode('/');
      }
      noteCode(kOperand);
      return ValueEscaper::JsValue;
    case State::DoubleQuoted:
    case State::SingleQuoted: return ValueEscaper::JsString;
    case State::Backtick:
      // An empty value would let a "{" after it open a substitution.
      if (dollarPending_) return makeError("placeholder right after \"$\" in a template literal");
      return ValueEscaper::JsString;
    case State::Regex:
    case State::RegexClass: return makeError("placeholder inside a JavaScript regular expression");
    case State::LineComment:
    case State::BlockComment: return makeError("placeholder inside a JavaScript comment");
  }
  return makeError("placeholder in an unknown JavaScript context");
}

void CssScanner::feed(char c) {
  if (escaped_) {
    escaped_ = false;
    return;
  }
  switch (state_) {
    case State::Code:
      if (slashPending_ && c == '*') {
        slashPending_ = false;
        state_ = State::Comment;
        return;
      }
      slashPending_ = c == '/';
      if (c == '"') state_ = State::DoubleQuoted;
      if (c == '\'') state_ = State::SingleQuoted;
      if (c == '\\') escaped_ = true;
      return;
    case State::DoubleQuoted:
    case State::SingleQuoted:
      if (c == '\\') {
        escaped_ = true;
      } else if (c == (state_ == State::DoubleQuoted ? '"' : '\'') || c == '\n' || c == '\r' || c == '\f') {
        state_ = State::Code;  // a line break ends a CSS string too (a bad string)
      }
      return;
    case State::Comment:
      if (starPending_ && c == '/') state_ = State::Code;
      starPending_ = c == '*';
      return;
  }
}

Result<ValueEscaper> CssScanner::placeholder() {
  if (escaped_) return makeError("placeholder right after a backslash in CSS");
  switch (state_) {
    case State::Code:
      slashPending_ = false;  // the value starts with a quote, so no "/*" can form
      return ValueEscaper::CssValue;
    case State::DoubleQuoted:
    case State::SingleQuoted: return ValueEscaper::CssString;
    case State::Comment: return makeError("placeholder inside a CSS comment");
  }
  return makeError("placeholder in an unknown CSS context");
}

}  // namespace tolvane
