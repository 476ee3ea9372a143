// Context tracking inside JavaScript and CSS text, for the template engine's escaping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tolvane {

// How a value is escaped for the spot it fills.
enum class ValueEscaper {
  None,       // nothing beyond the attribute escaping
  Html,       // HTML text and RCDATA: & < > " ' as entities
  Comment,    // inside an HTML comment: also "-" and "!"
  JsValue,    // a JavaScript expression: a quoted string literal
  JsString,   // inside a JavaScript string or template literal: string content
  CssValue,   // CSS outside strings: a quoted CSS string
  CssString,  // inside a CSS string: string content
  UrlStart,   // the start of a URL: unsafe schemes replaced, then normalised
  UrlPath,    // within a URL before "?" or "#": normalised
  UrlQuery,   // in a URL's query or fragment: every reserved character encoded
};

// Follows JavaScript text one character at a time: strings, template literals and their
// substitutions, regular expressions (told from division by the token before "/"), and
// comments. Values go in only as complete string literals or as string content.
class JsScanner {
 public:
  void feed(char c);
  // The escaper for a value at the current spot, or why no value can stand there.
  Result<ValueEscaper> placeholder();

 private:
  enum class State { Code, DoubleQuoted, SingleQuoted, Backtick, Regex, RegexClass, LineComment, BlockComment };

  void feedCode(char c);
  bool regexAllowed() const;
  void noteCode(char c);

  State state_ = State::Code;
  bool escaped_ = false;        // a backslash is waiting for its character
  bool slashPending_ = false;   // a "/" in code whose meaning the next character decides
  bool dollarPending_ = false;  // a "$" in a template literal, maybe starting "${"
  bool starPending_ = false;    // a "*" in a block comment, maybe ending it
  std::vector<int> braces_;     // open "{" per "${" substitution, innermost last
  std::string recent_;          // the last significant code characters, blanks collapsed
};

// Follows CSS text one character at a time: strings and comments.
class CssScanner {
 public:
  void feed(char c);
  Result<ValueEscaper> placeholder();

 private:
  enum class State { Code, DoubleQuoted, SingleQuoted, Comment };

  State state_ = State::Code;
  bool escaped_ = false;
  bool slashPending_ = false;
  bool starPending_ = false;
};

}  // namespace tolvane
