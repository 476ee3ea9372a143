// HTML tokenizer of the template engine: follows the literal text of a template and says
// how a value must be escaped at each placeholder.
#include "web/page/template_context.h"

#include <array>

#include "core/ascii.h"
#include "core/format.h"

namespace tolvane {
namespace {

// Follows a page as a state machine, one literal character at a time, and names the escaping for a
// value at the current spot. feed moves the state and passes script, style and URL text on to the
// trackers for those languages. placeholder reads that state, but also records that a value stood
// there, which can change how later characters are judged. Calls must therefore come in page
// order, and a scanner that has reported an error is not reset.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Compares exactly, so the name must already be in lower case, as tagName_ is.
bool isRawTextElement(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {"script", "style",   "textarea", "title",    "xmp",
                                                              "iframe", "noembed", "noframes", "noscript", "plaintext"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// Beyond the fixed list, a name counts when it merely contains "src", "uri" or "url": "thumburl"
// is treated as a URL.
bool isUrlAttribute(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kNames = {
      "action",   "archive",  "background", "cite",   "classid", "codebase", "data",   "formaction", "href", "icon",
      "longdesc", "manifest", "ping",       "poster", "profile", "src",      "srcset", "usemap",     "xmlns"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
         name.find("url") != std::string_view::npos;
}

// Whether tail is the start of the end tag "</name", letters in any case.
bool startsEndTag(std::string_view tail, std::string_view name) {
  // A partial match counts: for "script", "</scr" passes, while "</sp" fails at its fourth
  // character. Anything longer than "</" plus the name cannot match.
  if (tail.size() > name.size() + 2) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char want = i == 0 ? '<' : i == 1 ? '/' : name[i - 2];
    if (lowerAscii(tail[i]) != want) return false;
  }
  return true;
}

}  // namespace

// Runs at the ">" of start tags and end tags alike. Only the start tag of a raw-text element leads
// to RawText; the script and style scanners are then renewed, so nothing from an earlier element
// or attribute carries over.
void HtmlScanner::endTag() {
  state_ = State::Text;
  if (endTag_ || !isRawTextElement(tagName_)) return;
  state_ = State::RawText;
  rawName_ = tagName_;
  rawTail_.clear();
  js_ = JsScanner{};
  css_ = CssScanner{};
}

// Sorts the attribute by its name and clears what was tracked for the previous value. It has to
// run before the first character or placeholder of a value, since both depend on attrKind_.
void HtmlScanner::startAttrValue() {
  std::string_view name = attrName_;
  // Prefixes are dropped so that the rest decides: "data-href" and "xlink:href" both count as
  // "href". A name like "xmlns:x" is the exception and becomes "xmlns", which is a URL attribute.
  if (name.starts_with("data-")) name.remove_prefix(5);
  if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon) == "xmlns" ? std::string_view("xmlns") : name.substr(colon + 1);
  }
  // The first match wins, so a name such as "onurl" is a script, although it also contains "url".
  if (name == "srcdoc") {
    attrKind_ = AttrKind::Html;
  } else if (name.starts_with("on")) {
    attrKind_ = AttrKind::Script;
  } else if (name == "style") {
    attrKind_ = AttrKind::Style;
  } else if (isUrlAttribute(name)) {
    attrKind_ = AttrKind::Url;
  } else {
    attrKind_ = AttrKind::Plain;
  }
  valueStarted_ = false;
  valueHasAmpersand_ = false;
  urlPart_ = UrlPart::Scheme;
  urlScheme_.clear();
  urlValueInScheme_ = false;
  urlUnsafe_ = false;
  js_ = JsScanner{};
  css_ = CssScanner{};
}

Result<void> HtmlScanner::feedUrl(char c) {
  switch (urlPart_) {
    case UrlPart::Scheme:
      if (c == '/') {
        urlPart_ = UrlPart::Path;
      } else if (c == '?' || c == '#') {
        urlPart_ = UrlPart::Query;
      } else if (c == ':') {
        // Reached by href="{{ BaseURL }}:x", where the value would become the scheme.
        if (urlValueInScheme_) return makeError("a placeholder would choose the URL's scheme");
        // Only noted here: a literal URL with such a scheme is accepted, and attrPlaceholder fails
        // if a value follows it.
        urlUnsafe_ = !safeUrlScheme(urlScheme_);
        urlPart_ = UrlPart::Path;
      } else {
        urlScheme_ += c;
      }
      return {};
    case UrlPart::Path:
      if (c == '?' || c == '#') urlPart_ = UrlPart::Query;
      return {};
    case UrlPart::Query: return {};
  }
  return {};
}

void HtmlScanner::feedAttrValue(char c) {
  valueStarted_ = true;
  if (c == '&') valueHasAmpersand_ = true;
  if (attrKind_ == AttrKind::Script) js_.feed(c);
  if (attrKind_ == AttrKind::Style) css_.feed(c);
}

// Looks for the element's own end tag by growing rawTail_ from the last "<". In a title, the tail
// reaches "</title" at 7 characters, and the next one decides: ">" ends the element, while the "s"
// of "</titles" makes it plain text again.
void HtmlScanner::feedRawText(char c) {
  if (rawName_ == "plaintext") return;  // never ends
  // The scanner also receives the characters of the end tag itself. That has no effect later,
  // because startAttrValue and endTag renew it before its next use.
  if (rawName_ == "script") js_.feed(c);
  if (rawName_ == "style") css_.feed(c);
  if (c == '<') {
    // A new "<" restarts the tail even in the middle of a match, so the end tag in "<</title>" is
    // still found.
    rawTail_.assign(1, '<');
    return;
  }
  if (rawTail_.empty()) return;
  rawTail_ += c;
  if (rawTail_.size() <= rawName_.size() + 2) {
    // The comment opener is kept in the tail too, so that feed can refuse it in a script and
    // rawTextPlaceholder can refuse a value right after it.
    bool keep = startsEndTag(rawTail_, rawName_) || rawTail_ == "<!" || rawTail_ == "<!-" || rawTail_ == "<!--";
    if (!keep) rawTail_.clear();
    return;
  }
  rawTail_.clear();
  if (!isBlank(c) && c != '/' && c != '>') return;
  tagName_ = rawName_;
  // Marks the tag as an end tag, so that endTag returns to Text instead of entering the raw text
  // again. Attributes written on it are stepped over like those of other tags.
  endTag_ = true;
  state_ = State::BeforeAttrName;
  if (c == '/') state_ = State::SelfClosing;
  if (c == '>') endTag();
}

// Where a character only shows that the current state is over, the state is changed first and the
// same character is fed again, so it is not lost.
Result<void> HtmlScanner::feed(char c) {
  switch (state_) {
    case State::Text:
      if (c == '<') state_ = State::TagOpen;
      return {};
    case State::TagOpen:
      if (isAsciiAlpha(c)) {
        state_ = State::TagName;
        tagName_.assign(1, lowerAscii(c));
        endTag_ = false;
      } else if (c == '/') {
        state_ = State::EndTagOpen;
      } else if (c == '!') {
        state_ = State::MarkupDecl;
      } else if (c == '?') {
        state_ = State::Bogus;
      } else {
        // In "a < b" the blank leads back to Text; in "<<b>" the second "<", read again, still
        // opens a tag.
        state_ = State::Text;
        return feed(c);
      }
      return {};
    case State::EndTagOpen:
      if (isAsciiAlpha(c)) {
        state_ = State::TagName;
        tagName_.assign(1, lowerAscii(c));
        endTag_ = true;
      } else {
        state_ = c == '>' ? State::Text : State::Bogus;
      }
      return {};
    case State::TagName:
      if (isBlank(c)) {
        state_ = State::BeforeAttrName;
      } else if (c == '/') {
        state_ = State::SelfClosing;
      } else if (c == '>') {
        endTag();
      } else {
        tagName_ += lowerAscii(c);
      }
      return {};
    // The two states differ only at "=": after a name it announces a value, but before one it is
    // the first letter of a name, as in "<a =x>".
    case State::BeforeAttrName:
    case State::AfterAttrName:
      if (isBlank(c)) return {};
      if (c == '/') {
        state_ = State::SelfClosing;
      } else if (c == '>') {
        endTag();
      } else if (c == '=' && state_ == State::AfterAttrName) {
        state_ = State::BeforeAttrValue;
      } else {
        state_ = State::AttrName;
        attrName_.assign(1, lowerAscii(c));
      }
      return {};
    case State::AttrName:
      if (isBlank(c)) {
        state_ = State::AfterAttrName;
      } else if (c == '/') {
        state_ = State::SelfClosing;
      } else if (c == '>') {
        endTag();
      } else if (c == '=') {
        state_ = State::BeforeAttrValue;
      } else {
        attrName_ += lowerAscii(c);
      }
      return {};
    case State::BeforeAttrValue:
      if (isBlank(c)) return {};
      // In "<a href=>" the tag ends without a value, so startAttrValue is not called.
      if (c == '>') {
        endTag();
        return {};
      }
      startAttrValue();
      if (c == '"' || c == '\'') {
        state_ = c == '"' ? State::AttrValueDouble : State::AttrValueSingle;
        return {};
      }
      state_ = State::AttrValueUnquoted;
      return feed(c);
    case State::AttrValueDouble:
    case State::AttrValueSingle:
      if (c == (state_ == State::AttrValueDouble ? '"' : '\'')) {
        state_ = State::AfterAttrValue;
        return {};
      }
      feedAttrValue(c);
      return attrKind_ == AttrKind::Url ? feedUrl(c) : Result<void>{};
    // Only a blank or ">" ends an unquoted value. A "/" belongs to it, so "<a href=/x/>" has the
    // value "/x/".
    case State::AttrValueUnquoted:
      if (isBlank(c)) {
        state_ = State::BeforeAttrName;
        return {};
      }
      if (c == '>') {
        endTag();
        return {};
      }
      feedAttrValue(c);
      return attrKind_ == AttrKind::Url ? feedUrl(c) : Result<void>{};
    case State::AfterAttrValue:
    case State::SelfClosing:
      if (c == '>') {
        endTag();
        return {};
      }
      // A new attribute may follow a closing quote or a lone "/" without a blank, as in
      // a="b"c="d"; the character is read again as its first letter.
      state_ = State::BeforeAttrName;
      return feed(c);
    case State::MarkupDecl:
    case State::MarkupDash:
      if (c == '-') {
        state_ = state_ == State::MarkupDecl ? State::MarkupDash : State::CommentStart;
        return {};
      }
      state_ = State::Bogus;
      // Read again so that the ">" of "<!>" closes the declaration at once.
      return feed(c);
    case State::CommentStart:
    case State::CommentStartDash:
      if (c == '>') {
        state_ = State::Text;  // "<!-->" and "<!--->" close at once
        return {};
      }
      if (c == '-') {
        if (state_ == State::CommentStart) {
          state_ = State::CommentStartDash;
          return {};
        }
        state_ = State::Comment;
        // Both dashes after the opener count towards the closing "-->", so "<!---->" is a complete
        // comment.
        commentDashes_ = 2;
        return {};
      }
      state_ = State::Comment;
      commentDashes_ = 0;
      return feed(c);
    case State::Comment:
      if (c == '-') {
        ++commentDashes_;
        return {};
      }
      // Two or more dashes in a row will do, so "--->" closes as well; any other character between
      // them sets the count back to 0.
      if (commentDashes_ >= 2 && c == '>') state_ = State::Text;
      if (commentDashes_ >= 2 && c == '!') state_ = State::CommentEndBang;
      commentDashes_ = 0;
      return {};
    case State::CommentEndBang:
      state_ = c == '>' ? State::Text : State::Comment;
      // The "-" in "--!-" can begin a new closing run, so it counts as the first dash.
      commentDashes_ = c == '-' ? 1 : 0;
      return {};
    case State::Bogus:
      if (c == '>') state_ = State::Text;
      return {};
    case State::RawText:
      feedRawText(c);
      // "<!--" in a script opens the script-data-escaped states, where a nested "<script"
      // moves the script's end; the end could no longer be told from here.
      if (rawName_ == "script" && rawTail_ == "<!--") return makeError("\"<!--\" inside <script>");
      return {};
  }
  return {};
}

// Builds two layers: the first escaper fits the language inside the value, such as a URL or
// script, and attr fits the way the attribute is quoted.
Result<Escaping> HtmlScanner::attrPlaceholder(AttrEscaper attr) {
  switch (attrKind_) {
    case AttrKind::Plain: valueStarted_ = true; return Escaping{ValueEscaper::None, attr};
    case AttrKind::Html: return makeError("placeholder inside an srcdoc attribute");
    case AttrKind::Url:
      valueStarted_ = true;
      if (urlUnsafe_) return makeError("placeholder in a URL whose scheme is not http, https, ws, wss or mailto");
      if (urlPart_ == UrlPart::Query) return Escaping{ValueEscaper::UrlQuery, attr};
      if (urlPart_ == UrlPart::Path) return Escaping{ValueEscaper::UrlPath, attr};
      // Remembered for feedUrl, which refuses a later ":" while the scheme is open. In href="{{
      // BaseURL }}/x" the "/" moves on to Path, and a further value there gets UrlPath.
      urlValueInScheme_ = true;
      return Escaping{ValueEscaper::UrlStart, attr};
    case AttrKind::Script:
    case AttrKind::Style: {
      if (valueHasAmpersand_) return makeError("placeholder in a script or style attribute after a \"&\"");
      valueStarted_ = true;
      Result<ValueEscaper> inner = attrKind_ == AttrKind::Script ? js_.placeholder() : css_.placeholder();
      if (!inner) return inner.error();
      return Escaping{*inner, attr};
    }
  }
  return makeError("placeholder in an unknown attribute context");
}

Result<Escaping> HtmlScanner::rawTextPlaceholder() {
  if (rawName_ == "plaintext") return Escaping{ValueEscaper::Html, AttrEscaper::None};
  // An unfinished tail could be completed by the value or by the text after it. After "a<b" in a
  // title the tail is already empty, so a value is accepted there.
  if (!rawTail_.empty()) return makeError(formatMessage("placeholder right after %q inside <%s>", rawTail_, rawName_));
  if (rawName_ == "script" || rawName_ == "style") {
    Result<ValueEscaper> inner = rawName_ == "script" ? js_.placeholder() : css_.placeholder();
    if (!inner) return inner.error();
    return Escaping{*inner, AttrEscaper::None};
  }
  return Escaping{ValueEscaper::Html, AttrEscaper::None};
}

Result<Escaping> HtmlScanner::placeholder() {
  switch (state_) {
    case State::Text: return Escaping{ValueEscaper::Html, AttrEscaper::None};
    case State::RawText: return rawTextPlaceholder();
    case State::Comment:
      // Only where any value, the empty one included, leaves the comment as it is: right
      // after "<!--" an empty value would let ">" close it, after "-" or "--!" too.
      if (commentDashes_ == 0) return Escaping{ValueEscaper::Comment, AttrEscaper::None};
      [[fallthrough]];
    case State::CommentStart:
    case State::CommentStartDash:
    case State::CommentEndBang: return makeError("placeholder at the start of a comment or after \"-\" in one");
    case State::BeforeAttrValue:
      // In x={{ Channels }} the placeholder itself begins the value, so the setup that feed does
      // at a first character happens here. Literal text after it then continues the same unquoted
      // value.
      startAttrValue();
      state_ = State::AttrValueUnquoted;
      return attrPlaceholder(AttrEscaper::UnquotedStart);
    case State::AttrValueDouble:
    case State::AttrValueSingle: return attrPlaceholder(AttrEscaper::Quoted);
    case State::AttrValueUnquoted:
      // In x={{ Channels }}{{ BaseURL }} the first placeholder has set valueStarted_, so the
      // second gets Unquoted.
      return attrPlaceholder(valueStarted_ ? AttrEscaper::Unquoted : AttrEscaper::UnquotedStart);
    case State::TagOpen:
    case State::EndTagOpen: return makeError("placeholder right after \"<\"");
    case State::TagName:
    case State::BeforeAttrName:
    case State::AttrName:
    case State::AfterAttrName:
    case State::AfterAttrValue:
    case State::SelfClosing: return makeError("placeholder inside a tag, outside an attribute value");
    case State::MarkupDecl:
    case State::MarkupDash:
    case State::Bogus: return makeError("placeholder inside a markup declaration");
  }
  return makeError("placeholder in an unknown context");
}

}  // namespace tolvane
