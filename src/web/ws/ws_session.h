// One open WebSocket: its channel's notifications and the pings, written by one object on the socket's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "fanout/relay.h"
#include "web/ws/ws_socket.h"

namespace tolvane {

// Every socket is pinged this long after the previous ping was written.
inline constexpr std::chrono::seconds kPingPeriod{2};

// Serves an upgraded socket until a ping fails, its queue overflows (the socket fell too far
// behind its channel: logged as a failed write and ping), its relay closes the subscription's
// queue, or socketCtx (a child of the server context) ends; then closes the socket without a close
// frame, cancels socketCtx and closes the subscription. Returns at once: the session runs on
// the socket's executor and owns itself until it has closed the socket.
//
// The sender and the ping loop of the socket are one state machine on the socket's executor:
// it writes the next notification as soon as the subscription holds one, and a ping whenever
// the next ping is due (the loop's shared ping tick wakes it), so the two take turns frame by
// frame without a lock and never overlap a write. Log lines and the order of the steps are
// those of the two tasks it stands for, with one difference: after a failed notification write
// (which stops the sender and closes its subscription at once) the next ping is not waited for; it
// is due at once and fails without touching the network, so the socket closes at once.
//
// terms: what admitting the socket attached to it. With an expiry (its token's), the session
// writes a close frame with code 1008 and the reason kTokenExpiredReason when that time comes
// (at the ping wheel's tick), then ends the socket. The slot is dropped when the session ends.
// With closeHandshake the session also reads what the client sends (web/ws/ws_reader.h): it
// answers a ping with a pong, a close frame with a close frame of the same code, and a frame that
// breaks the protocol with a close frame of 1002 (1009 for one over 64 KiB), and then closes the
// socket at once; a client that goes away is closed when its end of the stream is read.
struct SocketTerms {
  std::optional<std::chrono::steady_clock::time_point> expiry;
  std::shared_ptr<const void> slot;
  bool closeHandshake = false;
};
inline constexpr std::string_view kTokenExpiredReason = "token expired";
// How long an expired socket's session waits for the client to close after its close frame.
inline constexpr std::chrono::seconds kCloseLinger{1};

void startSocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws, std::shared_ptr<Subscription> subscription,
                        Context::Ptr socketCtx, SocketTerms terms = {});

}  // namespace tolvane
