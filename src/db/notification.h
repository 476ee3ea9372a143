// Notification: one asynchronous notification as the database delivers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvane {

// Shared, immutable payload: every socket of a channel holds the same bytes.
using Payload = std::shared_ptr<const std::string>;

struct Notification {
  std::uint32_t pid = 0;  // server process id of the sending backend
  std::string channel;
  Payload payload;  // never null; possibly empty
  // When the process read it from the database: the start of its delay to each socket.
  std::chrono::steady_clock::time_point arrived{};
};

}  // namespace tolvane
