// Channel listener: the task that turns one pooled connection's notifications into deliveries to a relay.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "db/pg_error.h"
#include "fanout/listener_feed.h"
#include "fanout/relay.h"

namespace tolvane {

class Pool;  // the database pool (db/pool.h)

// Back-off between tries to listen again after a failure; it starts again from the first step
// after a successful LISTEN.
inline constexpr std::chrono::milliseconds kRelistenFirstDelay{500};
inline constexpr std::chrono::milliseconds kRelistenMaxDelay{30000};

// The body of a channel's listener task, the work of its feed (listener_feed.h), started once
// per relay. Takes a pool connection, issues LISTEN and delivers every notification to the
// relay until the feed's context ends. When the feed was stopped (the channel released), it
// UNLISTENs and gives the connection back, or stops waiting for one; at the end of the server
// context it ends quietly. A LISTEN refused because of the name closes the relay; any other
// failure (no connection to be had, a connection lost at LISTEN or later, a LISTEN the database
// cannot serve now) is a warning and is tried again with a back-off, the first time too.
// Spawn it on an event loop run by one thread, or on a strand where several threads run one
// executor: its waits race against the context through cancellation slots, which want
// handlers that never overlap. While it listens it runs on the connection's strand.
boost::asio::awaitable<void> listenForNotify(Context::Ptr serverCtx, std::shared_ptr<ListenerFeed> feed,
                                             std::shared_ptr<Pool> db, std::string channel, BcastRelay relay);

// Whether a failed LISTEN was refused because of the name itself: a statement error
// (severity ERROR; a FATAL ends the session, whatever its code) of SQLSTATE class 22,
// data exceptions (e.g. an invalid byte sequence), or class 42, syntax errors or access
// rule violations (e.g. a zero-length identifier).
bool isNameError(const DbError& err);

}  // namespace tolvane
