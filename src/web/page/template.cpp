// The HTML page template: placeholders whose escaping is decided, by where each stands in
// the page, when the template is parsed.
#include "web/page/template.h"

#include "core/format.h"
#include "web/page/template_context.h"

namespace tolvane {
namespace {

// Turns template text into pieces, each a run of literal text with at most one value after it. A
// single pass feeds the literal text to an HtmlScanner and asks it, at each placeholder, how a
// value must be escaped there. Template errors therefore surface in parseTemplate, while render
// only joins literals and escaped values.
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Blanks alone give an empty view, so "{{ }}" fails in parseTemplate as an unknown name.
std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

Error lineError(int line, std::string_view reason) {
  return makeError(formatMessage("template: line %d: %s", line, reason));
}

}  // namespace

Result<Template> parseTemplate(std::string_view text) {
  Template tmpl;
  HtmlScanner scanner;
  int line = 1;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find(kOpen, pos);
    Template::Piece piece;
    // For "a{{ Channels }}b", open is 1 and close 13: the first piece is "a" with Channels, pos
    // becomes 15, and the last piece is "b" without a value.
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    for (char c : literal) {
      // Fed before the line is counted, so an error at a newline names the line which that newline
      // ends.
      if (Result<void> fed = scanner.feed(c); !fed) return lineError(line, fed.errorText());
      if (c == '\n') ++line;
    }
    piece.literal = std::string(literal);
    if (open == std::string_view::npos) {
      tmpl.pieces_.push_back(std::move(piece));
      return tmpl;
    }
    std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return lineError(line, "unclosed action");
    std::string_view action = text.substr(open + kOpen.size(), close - open - kOpen.size());
    std::string_view name = trimBlanks(action);
    if (name == "BaseURL") {
      piece.field = Template::Field::BaseURL;
    } else if (name == "Channels") {
      piece.field = Template::Field::Channels;
    } else if (name == "TokensRequired") {
      piece.field = Template::Field::TokensRequired;
    } else {
      return lineError(line, formatMessage("unknown name %q", name));
    }
    // Asked only after the literal before it was fed, and once per placeholder, because the call
    // also changes the scanner's state.
    Result<Escaping> escaping = scanner.placeholder();
    if (!escaping) return lineError(line, escaping.errorText());
    piece.hasValue = true;
    piece.escaping = *escaping;
    tmpl.pieces_.push_back(std::move(piece));
    // Text inside the braces never reaches the scanner or the count above; without this, later
    // errors would name too low a line.
    for (char c : action) line += c == '\n' ? 1 : 0;
    pos = close + kClose.size();
  }
}

const std::string& Template::valueOf(Field field, const IndexFields& fields) {
  switch (field) {
    case Field::BaseURL: return fields.BaseURL;
    case Field::Channels: return fields.Channels;
    case Field::TokensRequired: return fields.TokensRequired;
  }
  return fields.BaseURL;
}

void Template::render(const IndexFields& fields, std::string& out) const {
  for (const Piece& piece : pieces_) {
    out += piece.literal;
    if (!piece.hasValue) continue;
    appendTemplateValue(out, valueOf(piece.field, fields), piece.escaping);
  }
}

}  // namespace tolvane
