// The HTML page template: placeholders whose escaping is decided, by where each stands in
// the page, when the template is parsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "web/page/template_escape.h"

namespace tolvane {

// The values that the index page is rendered with.
struct IndexFields {
  std::string BaseURL;                   // the public WebSocket base URL, without trailing "/"
  std::string Channels;                  // the channel patterns joined with ", "
  std::string TokensRequired = "false";  // "true" when sockets need a token (JwtSecret or JwtKeyFile set)
};

// A parsed template. Literal text is written unchanged; each placeholder writes its value
// escaped for its spot (see parseTemplate).
class Template {
 public:
  // Appends the page to out.
  void render(const IndexFields& fields, std::string& out) const;

 private:
  friend Result<Template> parseTemplate(std::string_view text);
  enum class Field { BaseURL, Channels, TokensRequired };
  struct Piece {
    std::string literal;  // written before the value
    bool hasValue = false;
    Field field = Field::BaseURL;
    Escaping escaping;
  };
  static const std::string& valueOf(Field field, const IndexFields& fields);
  std::vector<Piece> pieces_;
};

// Parses a template: "{{ BaseURL }}", "{{ Channels }}" and "{{ TokensRequired }}" (blanks
// inside the braces optional) stand for the values; all other text is literal. Fails on an unclosed "{{",
// an unknown name, and a placeholder where no escaping keeps every value, the empty one
// included, in its place: inside a tag name or between attributes, right after "<", at
// the start of a comment or after "-" in one, in a JavaScript regular expression or
// comment, right after a backslash in a string or "$" in a template literal, in srcdoc,
// in a script or style attribute after "&", in a URL after a scheme other than http,
// https, ws, wss or mailto, or before a literal ":" that would make it the URL's scheme.
Result<Template> parseTemplate(std::string_view text);

}  // namespace tolvane
