// Fuzz target for the duration parser: whole-number inputs are checked against exact arithmetic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "db/duration.h"

namespace {

// Nanoseconds in one unit, or 0 for an unknown or empty unit. Microseconds have three spellings:
// "us", and the micro sign or the Greek mu in UTF-8.
std::int64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

// The exact value of [-+]?([0-9]+unit)+ in 128 bits; nullopt when the text has another shape.
std::optional<__int128> exactValue(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  __int128 total = 0;
  while (!s.empty()) {
    std::size_t digits = 0;
    __int128 n = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      if (n < (__int128{1} << 70)) n = n * 10 + (s[digits] - '0');  // capped far past any valid value
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    // The unit runs to the next digit or dot, so "1h30m" splits into 1 h and 30 m, while "1.5s"
    // gives an empty unit after the 1 and so no exact value.
    std::size_t end = digits;
    while (end < s.size() && !(s[end] >= '0' && s[end] <= '9') && s[end] != '.') ++end;
    std::int64_t unit = unitOf(s.substr(digits, end - digits));
    if (unit == 0) return std::nullopt;
    total += n * unit;  // below 2^74 * 2^42 per term
    // Clamped so that a long run of terms cannot overflow: 2^120 plus one more term stays below
    // 2^127. Terms are never negative, so a clamped total stays out of range.
    if (total > (__int128{1} << 120)) total = __int128{1} << 120;
    s.remove_prefix(end);
  }
  return neg ? -total : total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tolvane::Result<std::chrono::nanoseconds> d = tolvane::parseDuration(text);
  if (!d.ok() && d.errorText().rfind("time: ", 0) != 0) std::abort();
  if (d.ok() && d->count() < 0 && (text.empty() || text[0] != '-')) std::abort();

  if (text == "0" || text == "-0" || text == "+0") return 0;
  std::optional<__int128> exact = exactValue(text);
  if (!exact) return 0;
  // The range is uneven: "-9223372036854775808ns" fits, the same text without its sign does not.
  bool fits = *exact >= INT64_MIN && *exact <= INT64_MAX;
  // Checked both ways: refusing a value that fits fails like accepting one that overflows.
  if (fits != d.ok()) std::abort();
  if (fits && d->count() != static_cast<std::int64_t>(*exact)) std::abort();
  return 0;
}
