// Start-up checks that tell a new user what the configuration will really do: lines written
// after the database connection, so that the documented start lines keep their order.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tolvane {

// "http://HttpHost:port" with BasePath resolved against it, as the "Serving HTTP  at" line
// shows it; fatal when it does not parse.
std::string servingUrl(std::int64_t port);

// Warnings: each unknown top-level key of the configuration file (with the closest known key,
// when one is close), each channel pattern that does not compile, a page template that cannot
// be read or parsed.
void warnAboutConfiguration();

// Fatal when HttpPort holds a value that is no integer (a text such as "7714 " or "abc", a list,
// a table): read as 0, it would listen on a port the system picks, which no client can know.
void requireListenPort();

// After the listener is bound: when HttpPort was 0, an info line with the port the system picked.
void reportBoundPort(const boost::asio::ip::tcp::endpoint& bound);

}  // namespace tolvane
