// The listened name: NUL bytes dropped and the cut at PostgreSQL's identifier length.
#include "web/channel/listened_name.h"

namespace tolvane {

std::string listenedChannel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '\0') out += c;
  }
  if (out.size() <= kMaxIdentifierBytes) return out;
  std::size_t cut = kMaxIdentifierBytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

}  // namespace tolvane
