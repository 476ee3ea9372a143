// What the admin listener's pages read: the end of the process, the channels and the database pool.
#pragma once

#include <string>

#include "core/context.h"
#include "fanout/relay_pool.h"

namespace tolvane {

struct AdminState {
  Context::Ptr serverCtx;  // once it has ended, the process is shutting down
  SocketContext sockets;   // the relay pool, its lock and the database pool
  std::string version;     // as --version prints it
};

}  // namespace tolvane
