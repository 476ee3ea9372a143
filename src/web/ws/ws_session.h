// One open WebSocket: its channel's notifications and the pings, written by one object on the socket's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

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
void startSocketSession(std::int64_t number, std::shared_ptr<WsSocket> ws, std::shared_ptr<Subscription> subscription,
                        Context::Ptr socketCtx);

}  // namespace tolvane
