// The channel check of a listen request: the name the database will listen to, and the patterns on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/context.h"

namespace tolvane {

class Pool;  // the database pool (db/pool.h)

// The most a request waits for the database to say how it reads a name.
inline constexpr std::chrono::seconds kNameReadLimit{2};

// What a check found: the channel allowed under its listened name, refused (the refusal line is
// written), or not to be decided now (the database could not be asked; `error` says why).
struct ChannelVerdict {
  enum Kind { allowed, refused, unknown } kind = refused;
  std::string listened;
  std::string error;
};

// Holds the database pool and what the database has said about names. Thread-safe.
class ChannelCheck {
 public:
  // Names read by the database that are kept for later requests; past it the memory starts over.
  static constexpr std::size_t kCacheSize = 1024;

  // db may be null: a database that reads names as a UTF8 one does.
  explicit ChannelCheck(std::shared_ptr<Pool> db) : db_(std::move(db)) {}

  // The listened name comes from the name alone where the database's encoding allows it; otherwise
  // (a name outside ASCII where only the server's conversion tables tell, as in EUC_JP) the server is
  // asked on a pooled connection, after the name asked for has passed the patterns, so that a
  // refused name costs no round trip. The wait for it ends with ctx or after kNameReadLimit. A name
  // the server cannot read at all is its own listened name: its LISTEN fails the same way.
  boost::asio::awaitable<ChannelVerdict> check(std::string name, Context::Ptr ctx);

 private:
  boost::asio::awaitable<ChannelVerdict> readByServer(const std::string& name, const Context::Ptr& ctx);

  const std::shared_ptr<Pool> db_;
  std::mutex mutex_;  // guards cache_; never held across a wait
  std::unordered_map<std::string, std::string> cache_;
};

}  // namespace tolvane
