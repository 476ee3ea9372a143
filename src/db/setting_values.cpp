// Number and truth-value readers shared by the connection and pool settings.
#include "db/setting_values.h"

#include "core/format.h"

namespace tolvane {
namespace {

// Turns setting text into integers and booleans, strictly and without trimming blanks. The readers
// fail with a bare reason that leaves out the value; callers add it through valueError, which lets
// them pass a scrubbed form. The signed reader builds on the unsigned one.
Error syntaxError(std::string_view) { return makeError("invalid syntax"); }
Error rangeError(std::string_view) { return makeError("value out of range"); }

}  // namespace

std::string valueError(std::string_view shownValue, std::string_view reason) {
  return formatMessage("parsing %q: %v", shownValue, reason);
}

Result<std::uint64_t> parseUnsignedDecimal(std::string_view text, int bits) {
  if (text.empty()) return syntaxError(text);
  // A shift by 64 would be undefined, so that width gets its maximum directly.
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return syntaxError(text);
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. At 8 bits, "256" reaches 25 with digit 6,
    // and 25 > (255 - 6) / 10 = 24. The loop goes on after an overflow, so a later bad character
    // still gives a syntax error.
    if (value > (max - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return rangeError(text);
  return value;
}

Result<std::int64_t> parseSignedDecimal(std::string_view text, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  Result<std::uint64_t> magnitude = parseUnsignedDecimal(digits, 64);
  if (!magnitude) {
    // Matches the text made by rangeError, so the two must change together.
    bool range = magnitude.errorText() == "value out of range";
    return range ? rangeError(text) : syntaxError(text);
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |minimum|; the maximum is one less
  if (negative) {
    if (*magnitude > limit) return rangeError(text);
    // Negated as unsigned, so the 64-bit minimum causes no signed overflow. At 32 bits
    // "-2147483648" passes, while "2147483648" is out of range.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > limit - 1) return rangeError(text);
  return static_cast<std::int64_t>(*magnitude);
}

Result<bool> parseTruthValue(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  // Other spellings fail too, such as "tRUE", "yes" or empty text.
  return syntaxError(text);
}

}  // namespace tolvane
