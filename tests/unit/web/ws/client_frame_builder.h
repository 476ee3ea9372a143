// Client frames as a test sends them: masked (or not, to break the protocol), any length form.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane {

inline constexpr std::uint8_t kClientMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// A client frame: the first byte as given, the length in its shortest form (or in the 8-byte
// form when long is set), masked unless masked is false.
inline std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked = true,
                               bool longForm = false) {
  std::string out(1, static_cast<char>(first));
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (longForm || n > 0xFFFF) {
    out += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  } else if (n > 125) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(maskBit | n);
  }
  if (!masked) return out + payload;
  out.append(reinterpret_cast<const char*>(kClientMask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ kClientMask[i % 4]);
  return out;
}

// The header of a frame that announces length bytes and sends none of them.
inline std::string announce(std::uint8_t first, std::uint64_t length) {
  std::string out{static_cast<char>(first), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  return out + "\x01\x02\x03\x04";
}

}  // namespace tolvane
