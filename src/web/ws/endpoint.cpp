// The listen route's handler: channel check, socket number, handshake checks, the channel's subscription, upgrade,
// then the socket's session.
#include "web/ws/endpoint.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/log_limit.h"
#include "fanout/channel_relay.h"
#include "web/channel/patterns.h"
#include "web/ws/websocket.h"
#include "web/ws/ws_session.h"
#include "web/ws/ws_socket.h"

namespace tolvane {
namespace {

// One number per listen request for an allowed channel, taken before the upgrade is tried;
// the first is 1. The numbers only tell sockets apart in the log.
std::atomic<std::int64_t> socketCounter{0};

// Any client can fail an upgrade, or ask for channels beyond the limit, at will.
LogLimit failedUpgrades("web socket creation failed");
LogLimit refusedChannels("Refusing channel");

// The error writer of a failed handshake. The body goes into the buffered response, which
// cannot fail; only a request already handed over has no response left to write into.
void writeHandshakeError(HttpRequest& request, HttpResponse& response, unsigned status) {
  if (request.takenOver()) {
    logWarning("unable to write web socket error to output");
    return;
  }
  response.setStatus(status);
  response.write(kHandshakeErrorBody);
}

// The upgrade of a request whose handshake checks passed: the take-over and the 101 answer,
// written once the channel's feed listens (or the wait's limit has passed), so that the socket,
// registered already, receives every notification sent after its answer. On a failure the
// connection has been answered (a defect) or closed (after the take-over), and the text says why.
asio::awaitable<Result<std::shared_ptr<WsSocket>>> upgrade(HttpRequest& request, HttpResponse& response,
                                                           const HandshakeCheck& check, ChannelFeed& feed,
                                                           const Context::Ptr& serverCtx) {
  Result<TakenConnection> taken = request.takeOver();
  if (!taken) {
    writeHandshakeError(request, response, 500);
    co_return taken.error();
  }
  std::shared_ptr<WsSocket> ws = WsSocket::create(std::move(taken->socket));
  if (!feed.listening()) co_await feed.waitListening(serverCtx, kListenWaitLimit);
  // Bytes after the request, whether the HTTP server read them ahead or they wait in the
  // system's buffer, are frames the client sent before it had the answer.
  if (!taken->leftover.empty() || ws->available() > 0) {
    ws->close();
    co_return makeError(std::string(kDataBeforeHandshake));
  }
  const std::string answer = switchingProtocolsAnswer(check.accept);
  if (boost::system::error_code ec = co_await ws->writeRaw(answer, kHandshakeTimeout)) {
    ws->close();
    co_return makeError(ec.message());
  }
  co_return ws;
}

asio::awaitable<void> handleListen(Context::Ptr serverCtx, SocketContext sc, HttpRequest& request,
                                   HttpResponse& response) {
  const std::string channel(request.var("channel"));
  logDebug("request to open channel '%s' received", channel);

  if (!channelValid(channel)) {
    std::string refusal = formatMessage("requested channel '%s' is not allowed", channel);
    logDebug("%s", refusal);
    response.setStatus(403);
    response.write(refusal);
    co_return;
  }

  const std::int64_t number = socketCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  HandshakeCheck check =
      checkHandshake(request.method(), [&request](std::string_view name) { return request.headerValues(name); });
  if (!check.ok()) {
    writeHandshakeError(request, response, check.status);
    logLimited(failedUpgrades, Level::Warning, "web socket creation failed: %s", check.failure);
    co_return;
  }

  // Registered before the answer, on this connection's loop, which the socket keeps: deliveries
  // push into the socket's queue there.
  Result<ChannelSubscription> subscribed = subscribeChannel(sc, channel, co_await asio::this_coro::executor);
  if (!subscribed) {
    logLimited(refusedChannels, Level::Warning, "Refusing channel '%s': %d channels in use (MaxChannels)", channel,
               static_cast<std::int64_t>(sc.relayPool->limits().maxChannels));
    response.setStatus(503);
    response.write(kTooManyChannelsBody);
    co_return;
  }
  std::shared_ptr<Subscription> subscription = std::move(subscribed->subscription);
  Result<std::shared_ptr<WsSocket>> upgraded = co_await upgrade(request, response, check, *subscribed->feed, serverCtx);
  if (!upgraded) {
    subscription->close();
    logLimited(failedUpgrades, Level::Warning, "web socket creation failed: %s", upgraded.error());
    co_return;
  }
  logDebug("created websocket %d for channel '%s'", number, channel);
  // The session runs on by itself on the socket's executor, so that the HTTP session's frame,
  // its parser and the request end here rather than live as long as the socket.
  startSocketSession(number, std::move(upgraded).value(), std::move(subscription), Context::withCancel(serverCtx));
}

}  // namespace

Handler webSocketHandler(Context::Ptr serverCtx, SocketContext sc) {
  return [serverCtx = std::move(serverCtx), sc = std::move(sc)](HttpRequest& request, HttpResponse& response) {
    return handleListen(serverCtx, sc, request, response);
  };
}

}  // namespace tolvane
