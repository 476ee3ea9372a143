// LISTEN batches: the statements of a batch, and the search for the names the server refuses.
#include "db/listen_batch.h"

#include <deque>
#include <utility>

#include "db/identifier.h"

namespace tolvane {

namespace asio = boost::asio;

// Subscribes a connection to many channels with few round trips by joining one statement per name
// into a single text, each name quoted by quoteIdentifier. When the server refuses a name,
// listenAll halves the failing batch until the refused name stands alone, then carries on with the
// rest. unlistenAll sends one batch and does not split it.
std::string listenStatements(std::string_view verb, const std::vector<std::string>& names) {
  std::string sql;
  for (const std::string& name : names) {
    if (!sql.empty()) sql += "; ";
    sql += verb;
    sql += ' ';
    sql += quoteIdentifier(name);
  }
  return sql;
}

namespace {

std::vector<std::string> namesAt(const std::vector<std::string>& names, const std::vector<std::size_t>& indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(names[i]);
  return out;
}

}  // namespace

// refusesName decides whether an error concerns a name; any other error, or a closed connection,
// ends the search and drops the refusals found so far. With five names and index 3 refused, the
// batches sent are 0-4, 0-1, 2-4, 2, 3-4, 3 and 4. The names are held by value, so they outlive
// each suspension, while conn must be kept alive by the caller.
asio::awaitable<DbResult<std::vector<RefusedName>>> listenAll(Connection& conn, Context::Ptr ctx,
                                                              std::vector<std::string> names,
                                                              std::function<bool(const DbError&)> refusesName) {
  std::vector<RefusedName> refused;
  // Batches still to send, each a list of indices into names; the front goes first, so the
  // refused names are found in index order.
  std::deque<std::vector<std::size_t>> work;
  if (!names.empty()) {
    std::vector<std::size_t> all(names.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    work.push_back(std::move(all));
  }
  while (!work.empty()) {
    std::vector<std::size_t> batch = std::move(work.front());
    work.pop_front();
    DbResult<std::string> r = co_await conn.execute(ctx, listenStatements("LISTEN", namesAt(names, batch)));
    if (r) continue;
    if (conn.isClosed() || !refusesName(r.error())) co_return r.error();
    if (batch.size() == 1) {
      refused.push_back({batch.front(), r.error()});
      continue;
    }
    // The back half is copied out before resize destroys it. It is also pushed first, so that the
    // front half ends up ahead of it in the queue.
    std::vector<std::size_t> back(batch.begin() + static_cast<std::ptrdiff_t>(batch.size() / 2), batch.end());
    batch.resize(batch.size() / 2);
    work.push_front(std::move(back));
    work.push_front(std::move(batch));
  }
  co_return refused;
}

asio::awaitable<DbResult<void>> unlistenAll(Connection& conn, Context::Ptr ctx, std::vector<std::string> names) {
  if (names.empty()) co_return DbResult<void>();
  DbResult<std::string> r = co_await conn.execute(std::move(ctx), listenStatements("UNLISTEN", names));
  if (!r) co_return r.error();
  co_return DbResult<void>();
}

}  // namespace tolvane
