// Go-compatible duration parsing: the same grammar, rounding, overflow limits and error texts.
#include "db/duration.h"

#include <cstdint>
#include <string>

namespace tolvane {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |minimum| of a signed 64-bit count

// Quotes the way Go's time package does in its errors: a backslash before '"' and '\\', and
// every byte of a control or non-ASCII character as \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) { return makeError("time: invalid duration " + timeQuote(orig)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads [0-9]*; fails on a value above 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the digits of a fraction; past 2^63 it stops gaining precision instead of failing.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // U+00B5 and U+03BC
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ULL * 1000 * 1000 * 1000;
  if (u == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid(text);
    std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!leadingInt(s, whole)) return invalid(text);
    bool pre = before != s.size();

    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t at = s.size();
      leadingFraction(s, frac, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid(text);  // "." or ".s": no digits at all

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return makeError("time: missing unit in duration " + timeQuote(text));
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unitValue(unitText);
    if (unit == 0) {
      return makeError("time: unknown unit " + timeQuote(unitText) + " in duration " + timeQuote(text));
    }

    if (whole > kLimit / unit) return invalid(text);
    std::uint64_t v = whole * unit;
    if (frac > 0) {
      // A double is exact enough here: frac/scale < 1, so the product stays below one hour in ns.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid(text);
    }
    if (v > kLimit - total) return invalid(text);  // checked before adding: the sum must not wrap
    total += v;
  }
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(0 - total)};
  if (total > kLimit - 1) return invalid(text);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

}  // namespace tolvane
