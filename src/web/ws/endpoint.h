// The WebSocket endpoint: the handler of the listen route, from the channel check to the closed socket.
#pragma once

#include <chrono>
#include <string_view>

#include "core/context.h"
#include "fanout/relay_pool.h"
#include "web/access/access.h"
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
// The body of the 503 answer when the database could not be asked how it reads the channel's name.
inline constexpr std::string_view kChannelUncheckedBody = "channel name cannot be checked now\n";

// The handler of "listen/{channel}". It keeps serverCtx and sc (the relay pool, its lock and
// the database pool) and, per request: refuses a channel that no pattern allows with 403 (the
// name asked for, and the name the database will listen to, which keys the channel; 503 when the
// database had to be asked and could not be);
// numbers the request; answers a handshake's defect; registers a subscription with the channel's
// relay (made with its feed when the channel is new; a new channel beyond MaxChannels is
// refused with 503); upgrades the connection, answering 101 once the channel listens (waiting
// at most kListenWaitLimit), so that the socket receives every notification sent after its
// answer; and then starts the socket's session (on the socket's executor), which serves it
// until a write to it fails or serverCtx ends and then closes it. The handler returns once the
// session has started, so the HTTP connection's state is freed for the socket's long life.
// With access (always given by the process; null only in tests of the plain road), before the
// channel check: a browser's Origin that no AllowedOrigins pattern covers is refused with 403; a
// request beyond MaxSockets open sockets with 503; and, when tokens are required, a request
// without a valid token with 401 (WWW-Authenticate: Bearer, and error="invalid_token" when a
// token was given), a token that does not grant the channel with 403. A token given as the
// "bearer" subprotocol makes the 101 answer name that subprotocol; the socket is closed with
// 1008 when the token expires.
//
// Nothing is read from an upgraded socket, unless closeHandshake (the key CloseHandshake) has its
// session answer the client's pings, close frames and faults (web/ws/ws_session.h).
Handler webSocketHandler(Context::Ptr serverCtx, SocketContext sc, std::shared_ptr<Access> access = nullptr,
                         bool closeHandshake = false);

}  // namespace tolvane
