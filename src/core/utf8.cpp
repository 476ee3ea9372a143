// UTF-8 decoding and encoding of single code points, and the repair of ill-formed text.
#include "core/utf8.h"

#include <cstring>

namespace tolvane {
namespace {

constexpr char32_t kReplacement = kReplacementChar;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed sequence at pos, or 0 with `bad` set to how many bytes its
// maximal ill-formed part covers (at least 1). Every ill-formed case rejects by the second byte's
// range (overlong forms, surrogates, values above U+10FFFF) or by a later continuation byte.
std::size_t sequenceAt(std::string_view text, std::size_t pos, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < length && pos + i < text.size(); ++i) {
    const unsigned char b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : !isContinuation(b)) break;
  }
  if (i == length) return length;
  bad = i;
  return 0;
}

// The end of the run of ASCII bytes from pos, eight bytes at a time while they last.
std::size_t asciiRunEnd(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

DecodedChar decodeUtf8At(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  const std::size_t left = text.size() - pos;
  // The second byte's allowed range shuts out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t length = 0;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  if (left < length) return {kReplacement, 1, false};
  const unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return {kReplacement, 1, false};
  value = (value << 6) | (b1 & 0x3F);
  for (std::uint32_t i = 2; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if (!isContinuation(b)) return {kReplacement, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, length, true};
}

bool appendUtf8(std::string& out, std::uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

RepairedUtf8 repairUtf8(std::string_view text) {
  RepairedUtf8 out;
  std::size_t pos = 0;
  std::size_t copied = 0;  // text[copied, pos) is valid and not yet in out.text
  while (pos < text.size()) {
    pos = asciiRunEnd(text, pos);
    if (pos == text.size()) break;
    std::size_t bad = 0;
    if (std::size_t n = sequenceAt(text, pos, bad)) {
      pos += n;
      continue;
    }
    if (out.replaced == 0) out.text.reserve(text.size() + 2);
    out.text.append(text.substr(copied, pos - copied));
    appendUtf8(out.text, kReplacement);
    ++out.replaced;
    pos += bad;
    copied = pos;
  }
  if (out.replaced == 0) {
    out.text.assign(text);
    return out;
  }
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace tolvane
