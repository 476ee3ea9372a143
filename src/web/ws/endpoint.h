// The WebSocket endpoint: the handler of the listen route, from the channel check to the closed socket.
#pragma once

#include <chrono>

#include "core/context.h"
#include "fanout/relay_pool.h"
#include "web/http/http_types.h"

namespace tolvane {

// The time allowed for writing the 101 answer.
inline constexpr std::chrono::seconds kHandshakeTimeout{1};

// The handler of "listen/{channel}". It keeps serverCtx and sc (the relay pool, its lock and
// the database pool, shared with every channel listener task it starts) and, per request: refuses a channel that no pattern allows with 403; numbers the
// request; upgrades the connection (or answers the handshake's defect); makes sure the
// channel has its relay and listener task; registers a relay listener; and then starts the
// socket's session (on the socket's executor), which serves it until a write to it fails or
// serverCtx ends and then closes it. The handler returns once the session has started, so
// the HTTP connection's state is freed for the socket's long life. Nothing is ever read
// from an upgraded socket.
Handler webSocketHandler(Context::Ptr serverCtx, SocketContext sc);

}  // namespace tolvane
