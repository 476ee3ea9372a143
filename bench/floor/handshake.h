// Floor sender: the least a server must do to open a WebSocket (read the request, answer 101).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::floor {

// The whole 101 answer for a complete request head, nullopt while the head is incomplete,
// and an empty string for a request without a Sec-WebSocket-Key.
std::optional<std::string> upgradeAnswer(std::string_view requestHead);

}  // namespace tolvane::floor
