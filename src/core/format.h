// Printf-style message formatting with the placeholders checked at compile time, and joining.
//
// Placeholders: %s (a text, or an Error's message), %d (an integer), %q (a text
// in double quotes with Go-style escapes), %v (a text unchanged), %% (a percent
// sign). A mismatch between the format and the arguments does not compile.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace tolvane {

// Quotes a text the way Go's %q does: backslash escapes for quotes, backslashes
// and control characters, \x for invalid UTF-8 bytes, \u for other
// non-printable code points; printable characters, non-ASCII included, as is.
std::string quoteText(std::string_view text);
// Appends the escaped body of quoteText (without the surrounding quotes).
void appendEscaped(std::string& out, std::string_view text);

// The items with the separator between each two of them, empty items included:
// {"a", "b"} joined with ", " gives "a, b"; {"", "a"} gives ", a".
std::string joinText(const std::vector<std::string>& items, std::string_view separator);

namespace format_detail {

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view> || std::derived_from<T, Error>;

template <class T>
concept IntegerLike = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>;

void formatMismatch();  // not constexpr: calling it in a constant expression fails to compile

template <class T>
consteval bool accepts(char spec) {
  if (spec == 'd') return IntegerLike<T>;
  return TextLike<T>;  // s, q, v
}

template <class... Args>
consteval void check(std::string_view text) {
  constexpr bool kAccepts[4][sizeof...(Args) + 1] = {
      {accepts<Args>('s')..., false},
      {accepts<Args>('d')..., false},
      {accepts<Args>('q')..., false},
      {accepts<Args>('v')..., false},
  };
  std::size_t arg = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (++i == text.size()) formatMismatch();
    char spec = text[i];
    if (spec == '%') continue;
    int row = spec == 's' ? 0 : spec == 'd' ? 1 : spec == 'q' ? 2 : spec == 'v' ? 3 : -1;
    if (row < 0 || arg >= sizeof...(Args) || !kAccepts[row][arg]) formatMismatch();
    ++arg;
  }
  if (arg != sizeof...(Args)) formatMismatch();
}

template <class... Args>
struct CheckedFormat {
  std::string_view text;
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval CheckedFormat(const S& s) : text(s) {  // NOLINT: implicit, like std::format_string
    check<Args...>(text);
  }
};

inline std::string_view asText(std::string_view s) { return s; }
inline std::string_view asText(const Error& e) { return e.message; }

template <class T>
void appendArg(std::string& out, char spec, const T& arg) {
  if constexpr (IntegerLike<T>) {
    out += std::to_string(arg);
  } else {
    if (spec == 'q') {
      out += quoteText(asText(arg));
    } else {
      out += asText(arg);
    }
  }
}

// Copies the literal text up to the next placeholder and returns its letter, or 0 at the end.
char nextSpec(std::string& out, std::string_view fmt, std::size_t& pos);

}  // namespace format_detail

template <class... Args>
using FormatString = format_detail::CheckedFormat<std::type_identity_t<Args>...>;

template <class... Args>
std::string formatMessage(FormatString<Args...> fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.text.size() + 16 * sizeof...(Args));
  std::size_t pos = 0;
  auto one = [&](const auto& arg) {
    char spec = format_detail::nextSpec(out, fmt.text, pos);
    format_detail::appendArg(out, spec, arg);
  };
  (one(args), ...);
  (void)one;
  format_detail::nextSpec(out, fmt.text, pos);
  return out;
}

}  // namespace tolvane
