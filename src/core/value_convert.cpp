// Integer text parsing, float formatting, field splitting and the typed conversions.
#include "core/value_convert.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/ascii.h"

namespace tolvane {
namespace {

// Converts configuration values to text, integers, truth values and string lists. The conversions
// switch on the value's kind and pass text on to the parsers: parseIntegerText drops a zero
// fraction, reads sign and base, then gathers digits with an overflow check, while splitFields
// cuts at white space. valueAsInt reports a value that has no integer as empty, and valueToInt and
// valueToInt32 build on it by turning that into 0.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// 7700.0 and 10.00 lose their fraction; 7700. and 1.5 keep it (and then do not parse).
std::string_view dropZeroFraction(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '0') --end;
  // For 10.00 the scan stops just after the point and 10 is returned; for 7700 it stops after the
  // second 7, finds no point, and the text stays whole.
  if (end == text.size() || end == 0 || text[end - 1] != '.') return text;
  return text.substr(0, end - 1);
}

// Length of the white-space character at text[i], or 0. Covers Unicode's White_Space set.
std::size_t spaceLength(std::string_view text, std::size_t i) {
  // Bytes past the end read as 0, so a multi-byte space cut off by the end of the text matches
  // nothing.
  auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  unsigned c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(1) == 0x80) {
    unsigned d = byte(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::optional<std::int64_t> parseIntegerText(std::string_view text) {
  text = dropZeroFraction(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  int base = 10;
  bool prefixed = false;  // an underscore may follow a base prefix or the octal 0
  // The sign is already gone, so -0x10 gives -16. A leading 0 without a letter means octal: 010 is
  // 8, and 08 fails because 8 is no octal digit.
  if (text[0] == '0' && text.size() > 1) {
    char p = text[1];
    if (p == 'x' || p == 'X' || p == 'o' || p == 'O' || p == 'b' || p == 'B') {
      base = (p == 'x' || p == 'X') ? 16 : (p == 'o' || p == 'O') ? 8 : 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
    prefixed = true;
  } else if (text == "0") {
    return 0;
  }

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the smallest int64
  std::uint64_t magnitude = 0;
  bool digitSeen = false;
  bool lastUnderscore = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // 0x_1F and 0_7 pass, while _1 and 1__0 fail; a trailing underscore is caught after the
      // loop.
      if (lastUnderscore || (!digitSeen && !prefixed)) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    // Characters that are no digit have the value 99, above every base, so this one test rejects
    // them along with digits too large for the base.
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so the magnitude never exceeds 2^63. In base 10, after
    // 922337203685477580 an 8 is accepted and reaches exactly 2^63, while a 9 is refused.
    if (magnitude > (kLimit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    digitSeen = true;
    lastUnderscore = false;
  }
  if (lastUnderscore) return std::nullopt;
  // A prefix needs digits after it: 0x, 0o and 0b alone do not parse.
  if (!digitSeen) return std::nullopt;
  if (negative) {
    // 2^63 does not fit a positive int64, so this magnitude cannot go through the cast and
    // negation below.
    if (magnitude == kLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string formatFloat(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
  // Fixed notation without a precision is the shortest form that round-trips; 1e308 needs
  // 309 digits, so the buffer holds the widest double.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buffer, end);
}

std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = spaceLength(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    // The scan moves one byte at a time, yet cannot find a space inside a valid UTF-8 character:
    // continuation bytes are 0x80 to 0xBF, and no space starts with one of those.
    std::size_t start = i;
    while (i < text.size() && spaceLength(text, i) == 0) ++i;
    fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

std::optional<bool> parseTruthText(std::string_view text) {
  std::string lower = lowerAscii(text);
  // Empty text counts as true here; valueToBool tests for it first because it needs the opposite
  // answer.
  if (lower.empty() || lower == "1" || lower == "t" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "f" || lower == "false" || lower == "off") return false;
  return std::nullopt;
}

std::string valueToText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text: return value.text();
    case Value::Kind::Integer: return std::to_string(value.integer());
    case Value::Kind::Float: return formatFloat(value.floating());
    case Value::Kind::Boolean: return value.boolean() ? "true" : "false";
    case Value::Kind::Null:
    case Value::Kind::List:
    case Value::Kind::Table: return "";
  }
  return "";
}

std::optional<std::int64_t> valueAsInt(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text: return parseIntegerText(value.text());
    case Value::Kind::Integer: return value.integer();
    case Value::Kind::Float: {
      // Truncation toward zero; NaN and values beyond 64 bits have no integer.
      double f = std::trunc(value.floating());
      // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
      // The upper bound is exclusive because 2^63 is a valid double but one more than the largest
      // int64.
      if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
      return static_cast<std::int64_t>(f);
    }
    case Value::Kind::Boolean: return value.boolean() ? 1 : 0;
    case Value::Kind::Null:
    case Value::Kind::List:
    case Value::Kind::Table: return std::nullopt;
  }
  return std::nullopt;
}

// A result of 0 may be a real zero or a value without an integer; valueAsInt tells the two apart.
std::int64_t valueToInt(const Value& value) { return valueAsInt(value).value_or(0); }

std::int32_t valueToInt32(const Value& value) {
  // Narrowing keeps the low 32 bits, two's complement.
  return static_cast<std::int32_t>(valueToInt(value));
}

std::vector<std::string> valueToStrings(const Value& value) {
  switch (value.kind()) {
    // Text is split, but list items below are not: the text "a b" gives two strings, a list
    // holding "a b" gives one.
    case Value::Kind::Text: return splitFields(value.text());
    case Value::Kind::Integer:
    case Value::Kind::Float:
    case Value::Kind::Boolean: return {valueToText(value)};
    case Value::Kind::List: {
      std::vector<std::string> out;
      out.reserve(value.items().size());
      // A null, list or table inside the list becomes an empty string, so the result has as many
      // entries as the list.
      for (const Value& item : value.items()) out.push_back(valueToText(item));
      return out;
    }
    case Value::Kind::Null:
    case Value::Kind::Table: return {};
  }
  return {};
}

bool valueToBool(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Boolean: return value.boolean();
    case Value::Kind::Integer: return value.integer() != 0;
    // NaN compares unequal to 0 and therefore counts as true.
    case Value::Kind::Float: return value.floating() != 0;
    // Text that parseTruthText does not recognise is false, even a number such as "2", although
    // the integer 2 is true.
    case Value::Kind::Text: return !value.text().empty() && parseTruthText(value.text()).value_or(false);
    case Value::Kind::Null:
    case Value::Kind::List:
    case Value::Kind::Table: return false;
  }
  return false;
}

}  // namespace tolvane
