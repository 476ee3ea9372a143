// Escapers of the template engine: each makes a value safe for one spot of an HTML page.
#include "web/page/template_escape.h"

#include "core/ascii.h"

namespace tolvane {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, for NUL

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void appendEntity(std::string& out, unsigned char c) {
  out += "&#";
  out += std::to_string(c);
  out += ';';
}

// An unquoted attribute value ends at a blank or ">", and "=", quotes and "`" confuse
// parsers; all of them become numeric references.
void escapeUnquoted(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\0') {
      out += kReplacement;
    } else if (std::string_view("&<>\"'`= \t\n\v\f\r").find(c) != std::string_view::npos) {
      appendEntity(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
}

// A comment ends at "-->" or "--!>": no value may hold "-", "!" or ">" raw.
void escapeComment(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\0') {
      out += kReplacement;
    } else if (std::string_view("&<>\"'-!").find(c) != std::string_view::npos) {
      appendEntity(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// String content valid in "...", '...' and `...` alike and in JSON: no quote, backslash,
// line terminator, "<" or ">" (no "</script>" or "<!--"), "&", "$", "{" or "}" stays raw.
void escapeJsString(std::string& out, std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
      appendUnicodeEscape(out, 0x2000 + (static_cast<unsigned char>(v[i + 2]) - 0xA8 + 0x28));
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '/': out += "\\/"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || std::string_view("\"'`<>&${}").find(static_cast<char>(c)) != std::string_view::npos) {
      appendUnicodeEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

// CSS string content: everything but letters, digits and non-ASCII bytes as a hex escape
// closed by a blank.
void escapeCssString(std::string& out, std::string_view v) {
  for (char c : v) {
    if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) {
      out += c;
      continue;
    }
    unsigned code = c == '\0' ? 0xFFFD : static_cast<unsigned char>(c);
    out += '\\';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (code >> shift) & 0xF;
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out += kHex[digit];
    }
    out += ' ';
  }
}

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Keeps what a URL may hold (unreserved and reserved characters, "%") and encodes the rest.
void normaliseUrl(std::string& out, std::string_view v) {
  for (char c : v) {
    if (isAlnum(c) || std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos) {
      out += c;
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
}

// A query or fragment part: only unreserved characters stay raw.
void escapeUrlComponent(std::string& out, std::string_view v) {
  for (char c : v) {
    if (isAlnum(c) || std::string_view("-._~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
}

// A value that starts a URL may not choose a scheme that runs code (javascript:, data:,
// vbscript:, ...). Any text before the first ":" that holds no "/", "?" or "#" is a scheme,
// blanks and control characters included, so obfuscated forms are refused too.
bool urlAllowed(std::string_view v) {
  std::size_t colon = v.find(':');
  if (colon == std::string_view::npos) return true;
  if (v.substr(0, colon).find_first_of("/?#") != std::string_view::npos) return true;
  return safeUrlScheme(v.substr(0, colon));
}

void appendValue(std::string& out, std::string_view v, ValueEscaper escaper) {
  switch (escaper) {
    case ValueEscaper::None: out += v; return;
    case ValueEscaper::Html: escapeHtml(out, v); return;
    case ValueEscaper::Comment: escapeComment(out, v); return;
    case ValueEscaper::JsValue:
      out += '"';
      escapeJsString(out, v);
      out += '"';
      return;
    case ValueEscaper::JsString: escapeJsString(out, v); return;
    case ValueEscaper::CssValue:
      out += '"';
      escapeCssString(out, v);
      out += '"';
      return;
    case ValueEscaper::CssString: escapeCssString(out, v); return;
    case ValueEscaper::UrlStart: normaliseUrl(out, urlAllowed(v) ? v : kBlockedUrl); return;
    case ValueEscaper::UrlPath: normaliseUrl(out, v); return;
    case ValueEscaper::UrlQuery: escapeUrlComponent(out, v); return;
  }
}

}  // namespace

void escapeHtml(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\r': out += "&#13;"; break;  // the parser would turn a raw CR into LF
      case '\0': out += kReplacement; break;
      default: out += c;
    }
  }
}

bool safeUrlScheme(std::string_view scheme) {
  static constexpr std::string_view kSafe[] = {"http", "https", "ws", "wss", "mailto"};
  for (std::string_view safe : kSafe) {
    if (equalsIgnoreCase(scheme, safe)) return true;
  }
  return false;
}

void appendTemplateValue(std::string& out, std::string_view value, Escaping escaping) {
  if (escaping.attr == AttrEscaper::None) {
    appendValue(out, value, escaping.value);
    return;
  }
  std::string inner;
  appendValue(inner, value, escaping.value);
  switch (escaping.attr) {
    case AttrEscaper::None: break;
    case AttrEscaper::Quoted: escapeHtml(out, inner); break;
    case AttrEscaper::UnquotedStart:
      if (inner.empty()) {
        out += kUnsafeValue;
        break;
      }
      escapeUnquoted(out, inner);
      break;
    case AttrEscaper::Unquoted: escapeUnquoted(out, inner); break;
  }
}

}  // namespace tolvane
