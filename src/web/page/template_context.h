// HTML tokenizer of the template engine: follows the literal text of a template and says
// how a value must be escaped at each placeholder.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "web/page/template_escape.h"
#include "web/page/template_script.h"

namespace tolvane {

// A small HTML tokenizer (the states of the WHATWG tokenizer that matter for escaping):
// text, tags and their attributes, comments, markup declarations, and the raw-text
// elements script, style, textarea, title, xmp, iframe, noembed, noframes, noscript and
// plaintext. JavaScript (in <script> and on* attributes) and CSS (in <style> and style
// attributes) are followed by their own scanners; URL attributes track the URL's parts.
class HtmlScanner {
 public:
  // Takes the next literal character; fails when it makes an earlier placeholder unsafe
  // (a ":" that turns a value into a URL scheme).
  Result<void> feed(char c);
  // The escaping for a value at the current spot, or why no value can stand there.
  Result<Escaping> placeholder();

 private:
  enum class State {
    Text,
    TagOpen,
    EndTagOpen,
    TagName,
    BeforeAttrName,
    AttrName,
    AfterAttrName,
    BeforeAttrValue,
    AttrValueDouble,
    AttrValueSingle,
    AttrValueUnquoted,
    AfterAttrValue,
    SelfClosing,
    MarkupDecl,    // after "<!"
    MarkupDash,    // after "<!-"
    CommentStart,  // after "<!--"
    CommentStartDash,
    Comment,
    CommentEndBang,  // after "--!" in a comment
    Bogus,           // "<?...>", "<!DOCTYPE ...>", "</ ...>": up to ">"
    RawText,
  };
  enum class AttrKind { Plain, Url, Script, Style, Html };
  enum class UrlPart { Scheme, Path, Query };

  void endTag();
  void startAttrValue();
  void feedAttrValue(char c);
  Result<void> feedUrl(char c);
  void feedRawText(char c);
  Result<Escaping> attrPlaceholder(AttrEscaper attr);
  Result<Escaping> rawTextPlaceholder();

  State state_ = State::Text;
  std::string tagName_;  // lower case
  bool endTag_ = false;
  std::string attrName_;  // lower case
  int commentDashes_ = 0;

  // The attribute value being read.
  AttrKind attrKind_ = AttrKind::Plain;
  bool valueStarted_ = false;
  bool valueHasAmpersand_ = false;  // character references make script and style text unknowable
  UrlPart urlPart_ = UrlPart::Scheme;
  std::string urlScheme_;          // literal text before the first ":", "/", "?" or "#"
  bool urlValueInScheme_ = false;  // a placeholder stood where the scheme is still open
  bool urlUnsafe_ = false;         // the literal scheme is not one a value may follow

  // Raw-text elements: the element's name and the text since the last "<", which may
  // be the start of its end tag.
  std::string rawName_;
  std::string rawTail_;

  JsScanner js_;
  CssScanner css_;
};

}  // namespace tolvane
