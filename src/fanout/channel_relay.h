// A channel's relay and its listener task, made together under relayPoolMutex.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/context.h"
#include "fanout/relay.h"
#include "fanout/relay_pool.h"

namespace tolvane {

// The channel's relay. When the pool has none, creates it and starts the channel's listener
// task (listenForNotify, with serverCtx and sc) on ex, both under relayPoolMutex, so that each
// relay comes with exactly one task. The task starts through a post, never inline under the
// mutex, which its first step takes. ex must suit listenForNotify: an event loop run by one
// thread, or a strand. onTaskEnd, when given, is called on ex once the task this call started
// has ended; the process never waits for its tasks, its tests do.
BcastRelay relayOf(const SocketContext& sc, const Context::Ptr& serverCtx, const std::string& channel,
                   const boost::asio::any_io_executor& ex, std::function<void()> onTaskEnd = {});

}  // namespace tolvane
