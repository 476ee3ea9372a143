// ChannelCheck: the listened name found without the database where its encoding allows, the patterns on
// both names, a refused name never sent to the database, and a database that cannot be asked.
#include "web/channel/channel_check.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "core/config.h"
#include "db/pool.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

const std::string kE = "\xc3\xa9";  // "é"

class ChannelCheckTest : public ::testing::Test {
 protected:
  ChannelVerdict check(ChannelCheck& channels, const std::string& name) {
    auto verdict = asio::co_spawn(io_, channels.check(name, Context::background()), asio::use_future);
    io_.run();
    io_.restart();
    return verdict.get();
  }

  // A pool that has never opened a connection, so it knows no encoding, towards a port where nobody
  // listens: any question to the database fails at once.
  std::shared_ptr<Pool> unreachablePool() {
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    ConnSettings s;
    s.hosts = {{"127.0.0.1", probe.local_endpoint().port()}};
    s.sslmode = "disable";
    s.connectTimeout = std::chrono::seconds(2);
    probe.close();
    auto log = std::make_shared<const ClientLog>(dbClientLogger(), clientThreshold(Level::Info));
    return Pool::create(io_.get_executor(), s, PoolLimits{}, log);
  }

  asio::io_context io_;
};

TEST_F(ChannelCheckTest, WithoutADatabaseNamesAreCutAsUtf8) {
  config().set("Channels", "*_public " + kE + "*");
  ChannelCheck channels(nullptr);
  // Cut at 63 UTF-8 bytes the name still ends in "_public".
  ChannelVerdict long_ = check(channels, repeat(kE, 28) + "_public_internal" + std::string(19, 'x') + "_public");
  EXPECT_EQ(long_.kind, ChannelVerdict::allowed);
  EXPECT_EQ(long_.listened, repeat(kE, 28) + "_public");
  ChannelVerdict cut = check(channels, std::string(63, 's') + "_public");
  EXPECT_EQ(cut.kind, ChannelVerdict::refused);
  ChannelVerdict e = check(channels, repeat(kE, 40));
  EXPECT_EQ(e.kind, ChannelVerdict::allowed);
  EXPECT_EQ(e.listened, repeat(kE, 31));
}

TEST_F(ChannelCheckTest, AsciiNamesNeedNoDatabaseWhateverItsEncoding) {
  // Every server encoding keeps ASCII one byte a character: no question to the (unreachable) database.
  config().set("Channels", "a* *_public");
  ChannelCheck channels(unreachablePool());
  ChannelVerdict v = check(channels, std::string(70, 'a'));
  EXPECT_EQ(v.kind, ChannelVerdict::allowed);
  EXPECT_EQ(v.listened, std::string(63, 'a'));
  // Cut at 63 bytes, "b..._public" ends in "_pu", which no pattern allows.
  EXPECT_EQ(check(channels, std::string(60, 'b') + "_public").kind, ChannelVerdict::refused);
}

// The database cannot be reached: a name the patterns refuse is refused all the same (it is never
// sent), and one they allow cannot be decided.
TEST_F(ChannelCheckTest, OnlyANameThePatternsAllowIsSentToTheDatabase) {
  config().set("Channels", "*_public");
  ChannelCheck channels(unreachablePool());
  ChannelVerdict refused = check(channels, kE + "_internal");
  EXPECT_EQ(refused.kind, ChannelVerdict::refused);
  EXPECT_EQ(refused.error, "");
  ChannelVerdict undecided = check(channels, kE + "_public");
  EXPECT_EQ(undecided.kind, ChannelVerdict::unknown);
  EXPECT_NE(undecided.error, "");
}

}  // namespace
}  // namespace tolvane
