// The listened name: NUL bytes dropped and the cut at PostgreSQL's identifier length, as each kind of encoding cuts.
#include "web/channel/listened_name.h"

#include <algorithm>

#include "core/utf8.h"

namespace tolvane {
namespace {

std::string withoutNul(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '\0') out += c;
  }
  return out;
}

// The first kMaxIdentifierBytes characters, each as long as its UTF-8 sequence (an invalid byte
// counts as one: the server refuses such a name on a UTF8 connection anyway).
std::string firstCharacters(std::string out) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < out.size() && count < kMaxIdentifierBytes; ++count) {
    pos += decodeUtf8At(out, pos).length;
  }
  out.resize(pos);
  return out;
}

}  // namespace

std::optional<std::string> listenedChannel(std::string_view name, NameEncoding encoding) {
  switch (encoding) {
    case NameEncoding::utf8: return listenedChannel(name);
    case NameEncoding::sqlAscii: {
      std::string out = withoutNul(name);
      out.resize(std::min(out.size(), kMaxIdentifierBytes));
      return out;
    }
    case NameEncoding::singleByte: return firstCharacters(withoutNul(name));
    case NameEncoding::serverTables: break;
  }
  // Every server encoding keeps ASCII as it is, one byte a character.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::nullopt;
  }
  return listenedChannel(name);
}

std::string listenedChannel(std::string_view name) {
  std::string out = withoutNul(name);
  if (out.size() <= kMaxIdentifierBytes) return out;
  std::size_t cut = kMaxIdentifierBytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace tolvane
