// UTF-8: decoding one code point at a time, encoding one, and repairing text that is not valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The code point at byte offset pos of text, which must be below text.size(). An invalid or
// truncated sequence (overlong forms and surrogates included) yields U+FFFD, a length of one
// byte and valid = false.
struct DecodedChar {
  char32_t value;
  std::uint32_t length;
  bool valid;
};
DecodedChar decodeUtf8At(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point; false (and nothing appended) for a surrogate or a
// value above U+10FFFF.
bool appendUtf8(std::string& out, std::uint32_t codePoint);

// Text made valid UTF-8: each maximal part of an ill-formed sequence (a lead byte and the
// continuation bytes that could still have completed it, or one stray byte) becomes one U+FFFD,
// as WHATWG's decoder and Python's "replace" do; `replaced` counts them. Valid text comes back as
// it is. O(n), with a fast path over ASCII runs.
struct RepairedUtf8 {
  std::string text;
  std::size_t replaced = 0;
};
RepairedUtf8 repairUtf8(std::string_view text);

}  // namespace tolvane
