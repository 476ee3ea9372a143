// SHA-1 digests and standard Base64 (RFC 4648, with padding), through OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvane {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::string_view data);

std::string base64Encode(std::span<const std::uint8_t> data);

}  // namespace tolvane
