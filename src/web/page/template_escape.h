// Escapers of the template engine: each makes a value safe for one spot of an HTML page.
#pragma once

#include <string>
#include <string_view>

#include "web/page/template_script.h"

namespace tolvane {

// How the escaped value is then written into an attribute value.
enum class AttrEscaper {
  None,           // not in an attribute
  Quoted,         // inside "..." or '...': & < > " ' as entities
  Unquoted,       // within an unquoted value: also blanks, "=" and "`"
  UnquotedStart,  // the start of an unquoted value: as Unquoted, and never left empty
};

struct Escaping {
  ValueEscaper value = ValueEscaper::Html;
  AttrEscaper attr = AttrEscaper::None;
  bool operator==(const Escaping&) const = default;
};

// Stands for a value that cannot be written where it stands (an unsafe URL, or an empty
// unquoted attribute value, which would swallow the next attribute).
inline constexpr std::string_view kUnsafeValue = "ZgotmplZ";
// Replaces a URL whose scheme is not one of http, https, ws, wss and mailto.
inline constexpr std::string_view kBlockedUrl = "about:invalid#ZgotmplZ";

// Appends value, escaped as `escaping` says, to out.
// Appends text with &, <, >, quotes, CR and NUL as character references: safe in HTML text
// and in quoted attribute values.
void escapeHtml(std::string& out, std::string_view text);

void appendTemplateValue(std::string& out, std::string_view value, Escaping escaping);

// Whether a URL scheme (any case) may lead a URL that the page writes.
bool safeUrlScheme(std::string_view scheme);

}  // namespace tolvane
