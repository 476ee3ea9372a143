// Fuzz target for the template engine: the input up to the first 0x01 byte is a template
// whose 0x00 bytes stand for placeholders; the rest is the value that fills each of them.
// Checks that parseTemplate never fails oddly and that no value moves the page out of the
// context its placeholder was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/page/template.h"
#include "web/page/template_context.h"

namespace {

enum class Group { Html, Comment, Js, Css, Url, Plain, AmpersandInScript, Error };

Group groupOf(const tolvane::Result<tolvane::Escaping>& e) {
  using tolvane::ValueEscaper;
  if (!e.ok()) {
    // A blocked URL reads back as "about:..." and a value after it is refused, still in the URL;
    // entity-escaped quotes in a script or style attribute read back as "&".
    if (e.errorText().find("URL whose scheme") != std::string::npos) return Group::Url;
    if (e.errorText().find("after a \"&\"") != std::string::npos) return Group::AmpersandInScript;
    return Group::Error;
  }
  switch (e->value) {
    case ValueEscaper::None: return Group::Plain;
    case ValueEscaper::Html: return Group::Html;
    case ValueEscaper::Comment: return Group::Comment;
    case ValueEscaper::JsValue:
    case ValueEscaper::JsString: return Group::Js;
    case ValueEscaper::CssValue:
    case ValueEscaper::CssString: return Group::Css;
    case ValueEscaper::UrlStart:
    case ValueEscaper::UrlPath:
    case ValueEscaper::UrlQuery: return Group::Url;
  }
  return Group::Error;
}

bool inScriptAttribute(const tolvane::Escaping& e) {
  using tolvane::ValueEscaper;
  bool script = e.value == ValueEscaper::JsValue || e.value == ValueEscaper::JsString ||
                e.value == ValueEscaper::CssValue || e.value == ValueEscaper::CssString;
  return script && e.attr != tolvane::AttrEscaper::None;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\x01');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view value = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  // The public API: any text either parses or fails with a line-numbered reason.
  std::string text;
  for (char c : pattern) text += c == '\0' ? std::string("{{ BaseURL }}") : std::string(1, c);
  tolvane::Result<tolvane::Template> tmpl = tolvane::parseTemplate(text);
  if (tmpl.ok()) {
    std::string page;
    tmpl->render({std::string(value), std::string(value)}, page);
  } else if (tmpl.errorText().rfind("template: line ", 0) != 0) {
    std::abort();
  }

  // The tokenizer: after each value, the rendered page is in the same kind of context as
  // the template was right after that placeholder.
  tolvane::HtmlScanner scanner;
  tolvane::HtmlScanner rescan;
  for (char c : pattern) {
    if (c != '\0') {
      if (!scanner.feed(c).ok()) return 0;
      if (!rescan.feed(c).ok()) std::abort();
      continue;
    }
    tolvane::Result<tolvane::Escaping> escaping = scanner.placeholder();
    if (!escaping.ok()) return 0;
    tolvane::HtmlScanner probe = scanner;
    const Group after = groupOf(probe.placeholder());
    std::string rendered;
    tolvane::appendTemplateValue(rendered, value, *escaping);
    for (char r : rendered) {
      if (!rescan.feed(r).ok()) std::abort();
    }
    tolvane::HtmlScanner reprobe = rescan;
    const Group got = groupOf(reprobe.placeholder());
    if (got == after) continue;
    if (got == Group::AmpersandInScript && inScriptAttribute(*escaping)) return 0;
    std::abort();
  }
  return 0;
}
