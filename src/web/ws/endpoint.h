// The WebSocket endpoint: the handler of the listen route, from the channel check to the closed socket.
#pragma once

#include <chrono>
#include <string_view>

#include "core/context.h"
#include "fanout/relay_pool.h"
#include "web/http/http_types.h"

namespace tolvane {

// The time allowed for writing the 101 answer.
inline constexpr std::chrono::seconds kHandshakeTimeout{1};
// The longest a request for a channel that does not listen yet waits for it before its 101
// answer: the HTTP server's write time-out. Past it the socket is answered all the same, and
// receives its channel's notifications once the channel listens.
inline constexpr std::chrono::seconds kListenWaitLimit{2};
// The body of the 503 answer to a request for one channel more than MaxChannels.
inline constexpr std::string_view kTooManyChannelsBody = "too many channels\n";

// The handler of "listen/{channel}". It keeps serverCtx and sc (the relay pool, its lock and
// the database pool) and, per request: refuses a channel that no pattern allows with 403;
// numbers the request; answers a handshake's defect; registers a subscription with the channel's
// relay (made with its feed when the channel is new; a new channel beyond MaxChannels is
// refused with 503); upgrades the connection, answering 101 once the channel listens (waiting
// at most kListenWaitLimit), so that the socket receives every notification sent after its
// answer; and then starts the socket's session (on the socket's executor), which serves it
// until a write to it fails or serverCtx ends and then closes it. The handler returns once the
// session has started, so the HTTP connection's state is freed for the socket's long life.
// Nothing is read from an upgraded socket, unless closeHandshake (the key CloseHandshake) has its
// session answer the client's pings, close frames and faults (web/ws/ws_session.h).
Handler webSocketHandler(Context::Ptr serverCtx, SocketContext sc, bool closeHandshake = false);

}  // namespace tolvane
