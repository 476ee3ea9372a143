// LISTEN and UNLISTEN of many names in one round trip, and finding the refused names of a batch.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"
#include "db/connection.h"
#include "db/pg_error.h"

namespace tolvane {

// "LISTEN <name>; LISTEN <name>; ..." (or UNLISTEN), each name through quoteIdentifier.
std::string listenStatements(std::string_view verb, const std::vector<std::string>& names);

// A name the server would not listen to, by its index in the names given.
struct RefusedName {
  std::size_t index;
  DbError error;
};

// LISTENs every name on conn, in one round trip when the server takes them all. A batch that
// fails takes effect for none of its names: the statements of one simple query form one
// implicit transaction, and a name the server refuses fails the whole text before any of it
// runs (a syntax error, such as a zero-length name, or bytes invalid in the encoding). So a
// failed batch is halved, and each half sent again, until each refused name stands alone:
// 1 + about 2 log2(n) round trips per refused name. A failure for which refusesName is true
// is a name's; the result lists those names, in index order, and every other name is
// listened to. Any other failure (the connection lost, a refusal that is not about a name)
// is the result's error; the halves that were listened to before it stay so while the
// connection is open.
boost::asio::awaitable<DbResult<std::vector<RefusedName>>> listenAll(Connection& conn, Context::Ptr ctx,
                                                                     std::vector<std::string> names,
                                                                     std::function<bool(const DbError&)> refusesName);

// UNLISTENs every name on conn in one round trip. A name that is not listened to is no error;
// a failure leaves the connection's listening state unknown.
boost::asio::awaitable<DbResult<void>> unlistenAll(Connection& conn, Context::Ptr ctx, std::vector<std::string> names);

}  // namespace tolvane
