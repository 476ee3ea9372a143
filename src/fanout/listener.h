// Channel listener: the task that turns one pooled connection's notifications into deliveries to a relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "fanout/relay_pool.h"

namespace tolvane {

// Back-off between tries to listen again after the channel's connection was lost.
inline constexpr std::chrono::milliseconds kRelistenFirstDelay{500};
inline constexpr std::chrono::milliseconds kRelistenMaxDelay{30000};

// The body of a channel's listener task, started once per channel with the server
// context (whose end ends the task) and the socket context. Gets or creates the channel's relay,
// takes a pool connection, issues LISTEN and delivers every notification to the
// relay until the server context ends. A connection that cannot be had, or is
// found lost at LISTEN or later, is tried again with a back-off, the first time
// too; a LISTEN refused because of the name closes and removes the relay.
// Spawn it on an event loop run by one thread, or on a strand where several threads run one
// executor: its waits race against the context through cancellation slots, which want
// handlers that never overlap. While it listens it runs on the connection's strand.
boost::asio::awaitable<void> listenForNotify(Context::Ptr serverCtx, SocketContext sc, std::string channel);

// The SQLSTATE of a statement error text ("ERROR: message (SQLSTATE 42601)"), or
// nullopt when the text is not one (a connection failure, a FATAL, a time-out).
std::optional<std::string> statementErrorCode(std::string_view errorText);

// Whether a failed LISTEN was refused because of the name itself: data exceptions
// (class 22, e.g. an invalid byte sequence) and syntax errors or access rule
// violations (class 42, e.g. a zero-length identifier).
bool isNameError(std::string_view errorText);

}  // namespace tolvane
