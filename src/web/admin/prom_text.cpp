// Writing families and samples in the Prometheus text format.
#include "web/admin/prom_text.h"

#include <charconv>
#include <cmath>

namespace tolvane {
namespace {

// HELP texts escape backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  // Works byte by byte, which leaves UTF-8 intact: the bytes of a multibyte character are never
  // equal to one of the three ASCII characters tested.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string promNumber(double value) {
  // NaN and the infinities are spelled by hand, since to_chars would write "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // Without a format argument to_chars gives the shortest digits that read back as the same
  // double, whatever the locale; 32 bytes hold the longest of them.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, ec == std::errc{} ? end : buffer);
}

void PromText::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

// Writes a sample line up to the space before its value, as in name{a="x",b="y"}; without labels
// the braces are left out. The caller adds the value and the line feed.
void PromText::head(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() != 0) {
    out_ += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
      if (!first) out_ += ',';
      first = false;
      out_ += label;
      out_ += "=\"";
      appendEscaped(out_, value, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
}

void PromText::sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value) {
  head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void PromText::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  head(name, labels);
  out_ += promNumber(value);
  out_ += '\n';
}

}  // namespace tolvane
